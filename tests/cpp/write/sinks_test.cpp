// StringSink growth and FileSink behaviour: buffer boundaries below, at and above
// 8192 bytes, flushing, opening, the fixed errors and OS errors, partial writes, and
// identical output through both sinks.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/string_sink.hpp"
#include "test_tree.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {
namespace {

using testing_support::children_of;
using testing_support::element;
using testing_support::TestElement;
using testing_support::TestTree;

// A file name in a fresh temporary directory, removed with the directory at the end.
class TempDir {
public:
    // The pattern must be a writable array because mkdtemp replaces the trailing XXXXXX in place;
    // throwing on failure means no test runs without its directory.
    TempDir() {
        char pattern[] = "/tmp/vorlane_sinks_XXXXXX";
        char* made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    // Only paths handed out by file() are removed, and each removal's result is ignored, so a name
    // that was never created costs nothing; rmdir fails and leaves the directory behind if
    // anything else was created in it.
    ~TempDir() {
        for (const std::string& file : created_) std::remove(file.c_str());
        rmdir(path_.c_str());
    }
    // The name is recorded before any file exists, so cleanup also covers files a sink creates by
    // itself.
    std::string file(const std::string& name) {
        created_.push_back(path_ + "/" + name);
        return created_.back();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> created_;
};

// Reads in binary mode so the bytes come back exactly as written; a missing file gives an empty
// string.
std::string read_all(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Returns -1 when stat fails, which lets a test tell "never created" apart from "created but
// empty".
long file_size(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<long>(info.st_size);
}

// Throws instead of asserting because gtest's ASSERT macros only work in functions returning void;
// the FileSink is moved out of the Result.
FileSink open_or_fail(const std::string& path) {
    Result<FileSink, IoError> opened = FileSink::open(path);
    if (!opened) throw std::runtime_error("open failed: " + std::string(std::strerror(opened.error().os_errno)));
    return std::move(opened).value();
}

// A piece of `size` bytes, all equal to `fill`, so pieces are told apart in the file.
std::string piece(std::size_t size, char fill) { return std::string(size, fill); }

// Growth traced: from 0, "abc" needs 3, twice 0 is 0, so the minimum 8 wins; "defgh" fills 8
// exactly; "i" needs 9, twice 8 gives 16; 40 more need 49, above 32, so 49; 3 spaces need 52,
// twice 49 gives 98.
TEST(StringSinkTest, GrowsToTwiceTheCapacityOrWhatIsNeededAtLeastEight) {
    StringSink sink;
    EXPECT_EQ(sink.capacity(), 0u);
    ASSERT_TRUE(sink.append("abc").ok());
    EXPECT_EQ(sink.capacity(), 8u);
    ASSERT_TRUE(sink.append("defgh").ok());
    EXPECT_EQ(sink.capacity(), 8u);
    ASSERT_TRUE(sink.append("i").ok());
    EXPECT_EQ(sink.capacity(), 16u);
    ASSERT_TRUE(sink.append(piece(40, 'z')).ok());
    EXPECT_EQ(sink.capacity(), 49u);
    ASSERT_TRUE(sink.append_spaces(3).ok());
    EXPECT_EQ(sink.capacity(), 98u);
    EXPECT_EQ(sink.view(), "abcdefghi" + piece(40, 'z') + "   ");
    EXPECT_EQ(sink.size(), 52u);
}

// Pieces of every length up to a few words, which take different copying paths,
// land exactly and never touch the bytes around them.
TEST(StringSinkTest, PiecesOfEveryShortLength) {
    std::string expected;
    StringSink sink;
    // Lengths 0 to 40, each followed by a "|" separator, so a short, long or misplaced copy shows
    // up in the whole-view comparison after every append.
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string next;
        // The letters are rotated by the length, so bytes left over from an earlier, shorter piece
        // would not match by accident.
        for (std::size_t index = 0; index < length; ++index) next += static_cast<char>('a' + (index + length) % 26);
        ASSERT_TRUE(sink.append(next).ok());
        ASSERT_TRUE(sink.append("|").ok());
        expected += next + "|";
        ASSERT_EQ(sink.view(), expected) << length;
    }
}

// A request for UINT64_MAX spaces cannot be met; the test expects std::bad_alloc and the earlier
// content left intact.
TEST(StringSinkTest, IndentationBeyondMemoryIsBadAlloc) {
    StringSink sink;
    ASSERT_TRUE(sink.append("x").ok());
    EXPECT_THROW((void)sink.append_spaces(UINT64_MAX), std::bad_alloc);
    EXPECT_EQ(sink.view(), "x");
}

// File sizes are read with stat while the sink is still open, so they count only bytes already
// written to the descriptor, not those still buffered.
struct AppendStep {
    std::size_t size;
    std::size_t buffered_after;
    long file_size_after;
};

struct BoundaryCase {
    const char* label;
    std::vector<AppendStep> steps;
};

class FileSinkBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// The cases assume an 8192-byte buffer: a piece that fits the free space is copied, and otherwise
// the buffer is flushed first. After that, a piece of 8192 or more goes straight to the file,
// while a smaller one is copied. In ManySmallPieces, the third 3000 does not fit the 2192 free
// bytes, so 6000 are flushed; 5192 then fills the buffer exactly, 0 changes nothing, and 10
// flushes 8192 for a file of 14192.
TEST_P(FileSinkBoundaryTest, BuffersCopiesFlushesOrWritesDirectly) {
    TempDir dir;
    std::string path = dir.file("out.bin");
    std::string expected;
    {
        FileSink sink = open_or_fail(path);
        char fill = 'a';
        for (const AppendStep& step : GetParam().steps) {
            SCOPED_TRACE(step.size);
            // Each step gets the next fill letter, so the final comparison also checks that pieces
            // reached the file in order.
            std::string bytes = piece(step.size, fill++);
            expected += bytes;
            ASSERT_TRUE(sink.append(bytes).ok());
            EXPECT_EQ(sink.buffered_size(), step.buffered_after);
            EXPECT_EQ(file_size(path), step.file_size_after);
        }
        // The explicit flush must empty the buffer; the file is read only after the sink's scope
        // ends.
        ASSERT_TRUE(sink.flush().ok());
        EXPECT_EQ(sink.buffered_size(), 0u);
    }
    EXPECT_EQ(read_all(path), expected);
}

// Used as the gtest parameter name, so labels must stay alphanumeric.
std::string boundary_case_name(const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(
    Pieces, FileSinkBoundaryTest,
    ::testing::Values(
        BoundaryCase{"SmallPieceIsBuffered", {{100, 100, 0}}},
        BoundaryCase{"OneBelowCapacityIsBuffered", {{8191, 8191, 0}}},
        BoundaryCase{"ExactlyCapacityIntoEmptyBufferIsWrittenDirectly", {{8192, 0, 8192}}},
        BoundaryCase{"AboveCapacityIsWrittenDirectly", {{8193, 0, 8193}}},
        BoundaryCase{"PieceFillingTheFreeSpaceExactlyIsCopied", {{100, 100, 0}, {8092, 8192, 0}}},
        BoundaryCase{"PieceOneAboveTheFreeSpaceFlushesThenCopies", {{100, 100, 0}, {8093, 8093, 100}}},
        BoundaryCase{"LargePieceFlushesThenWritesDirectly", {{100, 100, 0}, {8192, 0, 8292}}},
        BoundaryCase{"FullBufferFlushesForTheNextByte", {{8191, 8191, 0}, {1, 8192, 0}, {1, 1, 8192}}},
        BoundaryCase{"ManySmallPieces",
                     {{3000, 3000, 0}, {3000, 6000, 0}, {3000, 3000, 6000}, {5192, 8192, 6000}, {0, 8192, 6000},
                      {10, 10, 14192}}}),
    boundary_case_name);

// Size 0 before the scope ends shows the text was only buffered; it reaches the file when the sink
// is destroyed.
TEST(FileSinkTest, DropWritesOutWhatIsBuffered) {
    TempDir dir;
    std::string path = dir.file("dropped.txt");
    {
        FileSink sink = open_or_fail(path);
        ASSERT_TRUE(sink.append("kept on drop").ok());
        EXPECT_EQ(file_size(path), 0);
    }
    EXPECT_EQ(read_all(path), "kept on drop");
}

// Assigning over second first writes out its pending "two"; the moved-from first reports fd -1,
// and third takes the 3 buffered bytes, writing "one" at scope end.
TEST(FileSinkTest, MoveTransfersTheDescriptorAndBuffer) {
    TempDir dir;
    std::string first_path = dir.file("first.txt");
    std::string second_path = dir.file("second.txt");
    {
        FileSink first = open_or_fail(first_path);
        ASSERT_TRUE(first.append("one").ok());
        FileSink second = open_or_fail(second_path);
        ASSERT_TRUE(second.append("two").ok());
        second = std::move(first);
        EXPECT_EQ(read_all(second_path), "two");
        EXPECT_EQ(first.fd(), -1);
        FileSink third(std::move(second));
        EXPECT_EQ(third.buffered_size(), 3u);
    }
    EXPECT_EQ(read_all(first_path), "one");
}

// 20000 spaces exceed the buffer, so the test checks that they stay in order between the buffered
// "<" and ">".
TEST(FileSinkTest, AppendSpacesGoesThroughTheBuffer) {
    TempDir dir;
    std::string path = dir.file("spaces.txt");
    {
        FileSink sink = open_or_fail(path);
        ASSERT_TRUE(sink.append("<").ok());
        ASSERT_TRUE(sink.append_spaces(20000).ok());
        ASSERT_TRUE(sink.append(">").ok());
    }
    EXPECT_EQ(read_all(path), "<" + std::string(20000, ' ') + ">");
}

// Size 0 right after open, before any write, shows the old content is truncated at open time.
TEST(FileSinkTest, OpenTruncatesAnExistingFile) {
    TempDir dir;
    std::string path = dir.file("existing.txt");
    {
        std::ofstream stream(path, std::ios::binary);
        stream << "a much longer previous content";
    }
    {
        FileSink sink = open_or_fail(path);
        EXPECT_EQ(file_size(path), 0);
        ASSERT_TRUE(sink.append("new").ok());
    }
    EXPECT_EQ(read_all(path), "new");
}

// 0666 less umask 027 clears group write and all bits for others, giving 0640.
TEST(FileSinkTest, NewFileGetsMode0666LessTheUmaskAndCloseOnExec) {
    TempDir dir;
    std::string path = dir.file("mode.txt");
    mode_t previous = umask(027);
    Result<FileSink, IoError> opened = FileSink::open(path);
    // The umask is restored before any ASSERT can return early, so later tests see the original
    // mask.
    umask(previous);
    ASSERT_TRUE(opened.ok());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_NE(fcntl(opened->fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(opened->fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
}

// The path holds an embedded NUL; open must reject it with errno 0 and the fixed message, and
// file_size -1 shows that no file named by the part before the NUL was created.
TEST(FileSinkTest, NulInPathFailsWithoutTouchingTheFileSystem) {
    TempDir dir;
    std::string before_nul = dir.file("name");
    std::string path = before_nul + std::string("\0tail", 5);
    Result<FileSink, IoError> opened = FileSink::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().os_errno, 0);
    EXPECT_STREQ(opened.error().message, "file name contained an unexpected NUL byte");
    EXPECT_EQ(file_size(before_nul), -1);
}

struct OpenErrorCase {
    const char* label;
    // An empty suffix makes the path the directory itself.
    const char* suffix;  // appended to the temporary directory's path
    int expected_errno;
};

class FileSinkOpenErrorTest : public ::testing::TestWithParam<OpenErrorCase> {};

// The plain file is created for ComponentIsAFile; OS errors carry a null message, unlike the fixed
// NUL error.
TEST_P(FileSinkOpenErrorTest, ReportsTheOsError) {
    TempDir dir;
    std::string blocker = dir.file("plain_file");
    { std::ofstream stream(blocker); }
    Result<FileSink, IoError> opened = FileSink::open(dir.path() + GetParam().suffix);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().os_errno, GetParam().expected_errno);
    EXPECT_EQ(opened.error().message, nullptr);
}

std::string open_error_name(const ::testing::TestParamInfo<OpenErrorCase>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Paths, FileSinkOpenErrorTest,
                         ::testing::Values(OpenErrorCase{"MissingDirectory", "/missing/out.xml", ENOENT},
                                           OpenErrorCase{"PathIsADirectory", "", EISDIR},
                                           OpenErrorCase{"ComponentIsAFile", "/plain_file/out.xml", ENOTDIR}),
                         open_error_name);

// The empty path is passed to the OS, which reports ENOENT.
TEST(FileSinkTest, EmptyPathIsNotFound) {
    Result<FileSink, IoError> opened = FileSink::open("");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().os_errno, ENOENT);
}

// /dev/full accepts the open and fails every write with ENOSPC.
TEST(FileSinkTest, DeviceFullFailsOnFlushAndOnDirectWrite) {
    FileSink sink = open_or_fail("/dev/full");
    ASSERT_TRUE(sink.append(piece(100, 'a')).ok());
    // A failed flush keeps all 100 buffered bytes.
    Result<void, IoError> flushed = sink.flush();
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().os_errno, ENOSPC);
    EXPECT_EQ(flushed.error().message, nullptr);
    EXPECT_EQ(sink.buffered_size(), 100u);

    // 8093 is one more than the 8092 free bytes, so a flush is needed first; it fails and the
    // piece is not added.
    Result<void, IoError> overflowing = sink.append(piece(8093, 'b'));
    ASSERT_FALSE(overflowing.ok());
    EXPECT_EQ(overflowing.error().os_errno, ENOSPC);
    EXPECT_EQ(sink.buffered_size(), 100u);

    // With an empty buffer, 9000 bytes take the direct write, which fails without leaving anything
    // buffered.
    FileSink empty = open_or_fail("/dev/full");
    Result<void, IoError> direct = empty.append(piece(9000, 'c'));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().os_errno, ENOSPC);
    EXPECT_EQ(empty.buffered_size(), 0u);
}

// A non-blocking pipe with a one-page capacity takes part of a flush and then fails
// with EAGAIN: the written part leaves the buffer, the rest stays in order.
TEST(FileSinkTest, PartialFlushRemovesOnlyTheWrittenBytes) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The kernel may round the requested pipe size up, so the exact size is checked separately.
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    long capacity = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_EQ(capacity, 4096);
    std::string bytes;
    for (int index = 0; index < 8000; ++index) bytes.push_back(static_cast<char>('a' + index % 26));
    {
        FileSink sink = open_or_fail("/proc/self/fd/" + std::to_string(ends[1]));
        ASSERT_EQ(fcntl(sink.fd(), F_SETFL, O_NONBLOCK), 0);
        // 8000 bytes fit in the buffer, so the append writes nothing; the flush then fills the
        // 4096-byte pipe and gets EAGAIN.
        ASSERT_TRUE(sink.append(bytes).ok());
        Result<void, IoError> flushed = sink.flush();
        ASSERT_FALSE(flushed.ok());
        EXPECT_EQ(flushed.error().os_errno, EAGAIN);
        EXPECT_EQ(sink.buffered_size(), 8000u - 4096u);

        std::string received(8000, '\0');
        // Draining the first 4096 bytes frees the pipe, so the second flush writes the remaining
        // 3904 bytes.
        ASSERT_EQ(read(ends[0], received.data(), 4096), 4096);
        ASSERT_TRUE(sink.flush().ok());
        ASSERT_EQ(read(ends[0], received.data() + 4096, 8000 - 4096), 8000 - 4096);
        EXPECT_EQ(received, bytes);
    }
    close(ends[0]);
    close(ends[1]);
}

TEST(FileSinkTest, ClosedPipeFailsWithBrokenPipe) {
    // With SIGPIPE ignored, writing to a pipe with no reader returns EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FileSink sink = open_or_fail("/proc/self/fd/" + std::to_string(ends[1]));
    close(ends[0]);
    close(ends[1]);
    // 10000 bytes exceed the buffer, so the error comes from a direct write.
    Result<void, IoError> direct = sink.append(piece(10000, 'x'));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().os_errno, EPIPE);
}

// Five hundred rows mix attributes that need escaping, text on every third row and a
// two-byte-character child on every fifth.
TestElement mixed_tree() {
    std::vector<TestElement> rows;
    for (int index = 0; index < 500; ++index) {
        rows.push_back(element("row", {{"n", std::to_string(index)}, {"q", "a\"b\tc"}},
                               index % 3 == 0 ? std::optional<std::string_view>("x & y < z") : std::nullopt,
                               index % 5 == 0 ? children_of(element("cell", {}, "\xC3\xA9t\xC3\xA9")) :
                                                std::vector<TestElement>{}));
    }
    // The text is longer than the 8192-byte buffer and has a '<' near its middle that must be
    // escaped.
    std::string long_text(20000, 'L');
    long_text[9999] = '<';
    rows.push_back(element("big", {}, long_text));
    return element("table", {{"kind", "test"}}, "head", std::move(rows));
}

TEST(SinkAgreementTest, BothSinksReceiveTheSameBytes) {
    TempDir dir;
    std::string path = dir.file("agreement.xml");
    // An indent of 9000 is larger than the buffer, so a single indentation run cannot fit in it.
    for (std::uint32_t indent : {0u, 2u, 4u, 9000u}) {
        SCOPED_TRACE(indent);
        TestElement tree = mixed_tree();

        StringSink string_sink;
        ASSERT_TRUE(string_sink.append(XML_DECLARATION).ok());
        XmlWriter<StringSink> string_writer{string_sink, indent};
        ASSERT_TRUE(write_element<TestTree>(string_writer, tree).ok());
        {
            FileSink file_sink = open_or_fail(path);
            ASSERT_TRUE(file_sink.append(XML_DECLARATION).ok());
            XmlWriter<FileSink> file_writer{file_sink, indent};
            ASSERT_TRUE(write_element<TestTree>(file_writer, tree).ok());
            ASSERT_TRUE(file_sink.flush().ok());
        }
        EXPECT_EQ(read_all(path), string_sink.view());
        // Over 40000 bytes means the file output spanned several buffer flushes.
        EXPECT_GT(string_sink.size(), 40000u);
    }
}

// All 2000 row names are spans of one shared buffer, so its use count shows whether the failed
// write released or copied any span.
TEST(SinkAgreementTest, FailingFileStopsTheWriter) {
    BufferRef buffer = testing_support::make_buffer("shared-name");
    std::vector<TestElement> rows;
    for (int index = 0; index < 2000; ++index) {
        TestElement row = element("row", {}, "some text to fill the buffer");
        row.name = StrRef::span(buffer.get(), 0, 6);
        rows.push_back(std::move(row));
    }
    {
        TestElement tree = element("rows", {}, std::nullopt, std::move(rows));
        // 2001 is one reference per row plus the local buffer handle.
        EXPECT_EQ(buffer->use_count(), 2001u);
        FileSink sink = open_or_fail("/dev/full");
        XmlWriter<FileSink> writer{sink, 4};
        // The write into /dev/full must fail with the sink's IoError, ENOSPC, carried in the
        // WriteError variant.
        Result<void, WriteError> written = write_element<TestTree>(writer, tree);
        ASSERT_FALSE(written.ok());
        ASSERT_TRUE(std::holds_alternative<IoError>(written.error()));
        EXPECT_EQ(std::get<IoError>(written.error()).os_errno, ENOSPC);
        // The writer only reads the tree: every span is still there.
        EXPECT_EQ(buffer->use_count(), 2001u);
    }
    // Only the local handle is left once the tree is destroyed at the end of the scope.
    EXPECT_EQ(buffer->use_count(), 1u);
}

}  // namespace
}  // namespace vorlane
