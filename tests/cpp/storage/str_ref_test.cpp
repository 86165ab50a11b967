// StrRef and DocumentBuffer: spans share one counted buffer, owned strings copy,
// and reading a span checks its range and character boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "storage/document_buffer.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {
namespace {

// Copies the text into a heap array of exactly its size and gives it to an owned DocumentBuffer;
// adopt takes that buffer's first reference, which is why each test starts from a use count of 1.
BufferRef make_buffer(std::string_view text) {
    auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    return BufferRef::adopt(DocumentBuffer::create_owned(std::move(bytes), text.size()));
}

TEST(StrRefTest, SpanHoldsOneBufferReferenceUntilDropped) {
    BufferRef buffer = make_buffer("<r>hello</r>");
    ASSERT_EQ(buffer->use_count(), 1u);
    {
        // The end offset is exclusive: bytes 3 to 8 of "<r>hello</r>" are "hello". Making the span
        // adds one reference to the buffer.
        StrRef span = StrRef::span(buffer.get(), 3, 8);
        EXPECT_EQ(buffer->use_count(), 2u);
        // A move hands the reference over instead of taking a second one, so the count stays at 2.
        StrRef moved = std::move(span);
        EXPECT_EQ(buffer->use_count(), 2u);
        EXPECT_EQ(moved.view().value(), "hello");
        EXPECT_TRUE(moved.is_span());
    }
    // Only the moved-to span still held a reference, so leaving the scope drops the count by
    // exactly one.
    EXPECT_EQ(buffer->use_count(), 1u);
}

TEST(StrRefTest, MoveAssignmentReleasesWhatItHeld) {
    BufferRef buffer = make_buffer("abcdef");
    StrRef target = StrRef::span(buffer.get(), 0, 3);
    EXPECT_EQ(buffer->use_count(), 2u);
    // Assigning over a span gives up its buffer reference before the owned string takes its place.
    target = StrRef::owned("xyz");
    EXPECT_EQ(buffer->use_count(), 1u);
    EXPECT_FALSE(target.is_span());
    EXPECT_EQ(target.view().value(), "xyz");
}

TEST(StrRefTest, EqualityIsByValueAcrossVariants) {
    BufferRef buffer = make_buffer("name=name");
    // Bytes 5 to 9 are the second "name". Equality compares bytes, not which kind of StrRef holds
    // them, and it is case-sensitive.
    StrRef span = StrRef::span(buffer.get(), 5, 9);
    StrRef owned = StrRef::owned("name");
    EXPECT_TRUE(span == owned);
    EXPECT_FALSE(span == StrRef::owned("Name"));
    EXPECT_TRUE(StrRef() == StrRef::owned(""));
}

TEST(StrRefTest, BorrowedBytesAreReadButNeverFreedOrCounted) {
    const std::string bytes = "caf\xc3\xa9 bytes";
    // The first five bytes are "caf" plus the two bytes of é, so the borrowed view ends on a
    // character boundary.
    StrRef value = StrRef::borrowed_bytes(bytes.data(), 5);
    EXPECT_FALSE(value.is_span());
    EXPECT_FALSE(value.owns_storage());
    EXPECT_EQ(value.buffer(), nullptr);
    EXPECT_EQ(value.size(), 5u);
    EXPECT_EQ(value.raw(), "caf\xc3\xa9");
    EXPECT_EQ(value.view().value(), "caf\xc3\xa9");
    EXPECT_TRUE(value == StrRef::owned("caf\xc3\xa9"));
    StrRef moved = std::move(value);
    EXPECT_EQ(moved.raw(), "caf\xc3\xa9");
    // A moved-from borrowed StrRef reads as empty.
    EXPECT_EQ(value.size(), 0u);
    moved = StrRef::owned("x");  // dropping borrowed bytes frees nothing
    // The source bytes are unchanged after the borrowed view is dropped.
    EXPECT_EQ(bytes, "caf\xc3\xa9 bytes");
}

TEST(StrRefTest, OwnedFromBuilderTakesTheStorage) {
    ByteBuilder builder;
    builder.append("decoded & text");
    // The builder's storage moves into the StrRef, leaving the builder empty.
    StrRef text = StrRef::owned(std::move(builder));
    EXPECT_EQ(text.view().value(), "decoded & text");
    EXPECT_EQ(builder.size(), 0u);
}

// Byte offsets of a span, end exclusive, and whether view() should accept them.
struct SpanCase {
    std::size_t start;
    std::size_t end;
    bool valid;
};

class SpanCheckTest : public ::testing::TestWithParam<SpanCase> {};

// "aé€b": a(0) é(1,2) €(3,4,5) b(6), length 7.
TEST_P(SpanCheckTest, RangeAndCharacterBoundaries) {
    // The literal is split because "\xAC" followed directly by "b" would be read as one longer hex
    // escape.
    BufferRef buffer = make_buffer("a\xC3\xA9\xE2\x82\xAC" "b");
    const SpanCase& c = GetParam();
    // Making a span does no checking; the range and boundary checks happen in view().
    StrRef span = StrRef::span(buffer.get(), c.start, c.end);
    EXPECT_EQ(span.view().ok(), c.valid);
}

// {2,3} starts inside é, {1,2} and {3,5} end inside a character, {0,8} and {8,8} go past the 7
// bytes, and {5,4} ends before it starts. Empty spans at 0 and at 7 are accepted.
INSTANTIATE_TEST_SUITE_P(Spans, SpanCheckTest,
                         ::testing::Values(SpanCase{0, 7, true}, SpanCase{1, 3, true},
                                           SpanCase{3, 6, true}, SpanCase{7, 7, true},
                                           SpanCase{0, 0, true}, SpanCase{2, 3, false},
                                           SpanCase{1, 2, false}, SpanCase{3, 5, false},
                                           SpanCase{0, 8, false}, SpanCase{5, 4, false},
                                           SpanCase{8, 8, false}));

TEST(DocumentBufferTest, PythonTextReleasesItsObjectOnLastReference) {
    // These are static so that the release lambda, which captures nothing, can still record its
    // calls.
    static int released = 0;
    static void* released_object = nullptr;
    int token = 0;
    const char* text = "<r/>";
    DocumentBuffer* raw = DocumentBuffer::create_python_text(
        &token, text, 4, [](void* object) noexcept {
            ++released;
            released_object = object;
        });
    BufferRef buffer = BufferRef::adopt(raw);
    // The buffer points at the caller's bytes, not at a copy.
    EXPECT_EQ(buffer->data(), text);
    {
        StrRef span = StrRef::span(buffer.get(), 1, 2);
        // Once the BufferRef is dropped, the span holds the only reference, so the release
        // callback must not run yet.
        buffer.reset();
        EXPECT_EQ(released, 0);
    }
    // The span's destruction drops the last reference. The callback then runs once, with the
    // object pointer given at creation.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(released_object, &token);
}

// One byte raises capacity to the minimum of 8. Needing 9 doubles it to 16. Needing 49 is more
// than double (32), so capacity becomes exactly 49.
TEST(ByteBuilderTest, GrowsToTwiceOrNeededAtLeastEight) {
    ByteBuilder builder;
    builder.push_back('a');
    EXPECT_EQ(builder.capacity(), 8u);
    builder.append(std::string(8, 'b'));
    EXPECT_EQ(builder.capacity(), 16u);
    builder.append(std::string(40, 'c'));
    EXPECT_EQ(builder.capacity(), 49u);
    EXPECT_EQ(builder.size(), 49u);
    // Drops the 'a' and the eight 'b's, leaving the forty 'c's.
    builder.erase_front(9);
    EXPECT_EQ(builder.view(), std::string(40, 'c'));
}

// An element's text: none and the empty string stay apart through every move and
// assignment, and a span inside holds its buffer reference as a bare StrRef does.
TEST(OptionalStrRefTest, NoneAndEmptyStayApart) {
    BufferRef buffer = make_buffer("<r>hello</r>");
    OptionalStrRef none;
    // An empty StrRef is a value, unlike no value at all.
    OptionalStrRef empty{StrRef()};
    OptionalStrRef from_nullopt{std::optional<StrRef>()};
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(from_nullopt.has_value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->view().value(), "");
    OptionalStrRef moved_none(std::move(none));
    EXPECT_FALSE(moved_none.has_value());
    OptionalStrRef moved_empty(std::move(empty));
    EXPECT_TRUE(moved_empty.has_value());
    EXPECT_FALSE(empty.has_value());  // moving from it leaves none
    {
        OptionalStrRef text{StrRef::span(buffer.get(), 3, 8)};
        EXPECT_EQ(buffer->use_count(), 2u);
        EXPECT_EQ((*text).view().value(), "hello");
        // The span's reference moves with it, so the count stays at 2, and stays there after the
        // scope because moved_empty now holds it.
        moved_empty = std::move(text);
        EXPECT_FALSE(text.has_value());
        EXPECT_EQ(buffer->use_count(), 2u);
    }
    EXPECT_EQ(moved_empty->view().value(), "hello");
    // Assigning nullopt releases the span's buffer reference.
    moved_empty = std::nullopt;
    EXPECT_FALSE(moved_empty.has_value());
    EXPECT_EQ(buffer->use_count(), 1u);
    moved_empty = StrRef::owned("x");
    EXPECT_EQ(moved_empty->view().value(), "x");
    moved_empty.reset();
    EXPECT_FALSE(moved_empty.has_value());
}

}  // namespace
}  // namespace vorlane
