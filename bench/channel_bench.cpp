// Speed and memory of the message channel, each case timed beside its baselines in the same run:
//   backlog poll of 1,000,000 lines   vs a plain block read counting line feeds; vs the memchr floor (64 KiB
//                                     preads, line ends and tabs found by memchr per line, texts widened, a sink
//                                     call per line, no checks); vs the tight floor, without and with the checks
//                                     (64 KiB preads, one wide pass marking line feeds and tabs together, lines
//                                     cut from the marks, the Id, its order and the keyword checked as the
//                                     component checks them, texts widened, a sink call per line: the fastest
//                                     way to deliver, timed for each vector width the processor has and the
//                                     fastest counted); and vs a getline+tellg reader
//   memory of that poll               peak heap, against the 2.5 MiB a poll may take whatever the backlog
//   poll of a 200 MB file             vs the plain block read; its peak heap against the same 2.5 MiB
//   poll of an unchanged file         vs open + lseek + close of the same file, within and beyond 1 KiB
//   WriteMessage                      vs open(O_APPEND) + write + close of the same line; vs the kept-descriptor
//                                     floor, for a writer that keeps its descriptor as the component does on a
//                                     local file system (opened once; per line a stat of the path against it,
//                                     which following a rotation needs, the one write, and one pread of the
//                                     line's place, which finding its own line by the file's end needs), and
//                                     that floor without the pread (no target)
//   the one-thread check              its share of a WriteMessage and of an unchanged poll's time
//   Advise replaying 1,000,000 lines  vs the plain block read and the floors, as the poll
// Targets: the poll and the replay at most 1.3x the tight floor with checks (and the older ones printed beside
// each figure). Every case runs several times, alternating with its baselines; the best run of each counts, in
// thread CPU time. Heap figures come from counting every allocation of the program while the memory case runs.
// Each missed target is said again at the end as "MISSED: ...", and the program then ends with status 1.
// Usage: channel_bench [lines] [large file MB] [case...] (defaults 1000000 and 200, every case); the cases are
// named poll, memory, large, advise, small and write (WriteMessage alone, without the one-thread check).
#include <fcntl.h>
#include <immintrin.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "CommunicationManager/ThreadGate.h"
#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "CommunicationManager/messaging/MessageFormat.h"
#include "com/AsciiText.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapClock.h"
#include "kap/KapComPtr.h"
#include "support/MessageRecords.h"
#include "support/TempFolder.h"

// ---- Heap accounting: malloc and friends are replaced for this program, so that every allocation of the
// component and of the platform layer can be counted. Counting is on only for the memory runs; the timed
// runs pay one flag test per call.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
bool g_counting = false;
long long g_heapCurrent = 0;  // change since counting began
long long g_heapPeak = 0;

void* Counted(void* p) {
    if (g_counting && p) {
        g_heapCurrent += static_cast<long long>(malloc_usable_size(p));
        g_heapPeak = std::max(g_heapPeak, g_heapCurrent);
    }
    return p;
}
void Uncounted(void* p) {
    if (g_counting && p) g_heapCurrent -= static_cast<long long>(malloc_usable_size(p));
}
// Counts from zero until StopCounting. A block made before and freed meanwhile makes the figures a little
// low, never high.
void StartCounting() {
    g_heapCurrent = g_heapPeak = 0;
    g_counting = true;
}
void StopCounting() { g_counting = false; }
}  // namespace

extern "C" {
void* malloc(size_t size) noexcept { return Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) noexcept { return Counted(__libc_calloc(count, size)); }
void free(void* p) noexcept {
    Uncounted(p);
    __libc_free(p);
}
void* realloc(void* p, size_t size) noexcept {
    Uncounted(p);
    void* q = __libc_realloc(p, size);
    if (!q && size != 0) return Counted(p);  // failed: the old block stays
    return Counted(q);
}
void* memalign(size_t alignment, size_t size) noexcept { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

// Cases and baselines are timed in the CPU time of this thread, user and system: on a machine shared with
// other work, wall time would charge a longer case with the time slices that others took meanwhile.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double SecondsOf(const std::function<void()>& body) {
    const double start = ThreadSeconds();
    body();
    return ThreadSeconds() - start;
}

// Read system calls of this process so far (read, pread and their kin).
long long ReadSyscalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

constexpr std::size_t kBlock = std::size_t{1} << 20;

// The baseline every reader is held against: the same bytes in 1 MiB blocks, counting line feeds.
long long BlockReadCountLines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static std::vector<char> buffer(kBlock);
    long long lines = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        const char* p = buffer.data();
        const char* end = p + got;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
            ++lines;
            ++p;
        }
    }
    ::close(fd);
    return lines;
}

// The floor of a poll: what any reader that hands each message to a sink must do, done plainly and fast. The
// file in 64 KiB preads; every line end and the tabs of each line found (memchr); both texts widened to UTF-16
// into reused buffers; one sink call per line. No Id, keyword or order checks, no read position.
long long FloorRead(const std::string& path, ILXCommunicationEvents* sink) {
    constexpr std::size_t kFloorBlock = std::size_t{64} << 10;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static std::vector<char> buffer(kFloorBlock);
    static std::vector<char16_t> text1(kFloorBlock + 1), text2(kFloorBlock + 1);
    long long lines = 0;
    std::size_t pending = 0;
    off_t offset = 0;
    for (ssize_t got; (got = ::pread(fd, buffer.data() + pending, buffer.size() - pending, offset)) > 0;) {
        offset += got;
        const char* p = buffer.data();
        const char* const end = buffer.data() + pending + got;
        for (const char* lineFeed; (lineFeed = static_cast<const char*>(std::memchr(p, '\n', end - p)));
             p = lineFeed + 1) {
            const char* lineEnd = lineFeed > p && lineFeed[-1] == '\r' ? lineFeed - 1 : lineFeed;
            const char* fields[4] = {p, lineEnd, lineEnd, lineEnd};  // where fields 1 to 3 start
            const char* at = p;
            for (int i = 1; i < 4 && at < lineEnd; ++i) {
                const auto* tab = static_cast<const char*>(std::memchr(at, '\t', lineEnd - at));
                if (!tab) break;
                fields[i] = at = tab + 1;
            }
            const char* text2End = static_cast<const char*>(std::memchr(fields[3], '\t', lineEnd - fields[3]));
            const std::string_view first(fields[2], fields[3] - fields[2] - (fields[3] < lineEnd ? 1 : 0));
            const std::string_view second(fields[3], (text2End ? text2End : lineEnd) - fields[3]);
            WidenAscii(first, text1.data());
            WidenAscii(second, text2.data());
            text1[first.size()] = text2[second.size()] = 0;
            sink->OnMessage(8, reinterpret_cast<BSTR>(text1.data()), reinterpret_cast<BSTR>(text2.data()));
            ++lines;
        }
        pending = static_cast<std::size_t>(end - p);
        std::memmove(buffer.data(), p, pending);
    }
    ::close(fd);
    return lines;
}

// ---- The tight floor: the fastest plain reader that delivers, to hold the poll against. The file in 64 KiB
// preads; one wide pass over each 64 bytes marks line feeds and tabs together in a bitmask; lines and their
// first four field ends are cut from the masks; with kChecks, the Id is read like atol and must be in
// 1..2147483647 and above the last, and the keyword must be one of the five exactly; both texts are widened
// to UTF-16 with their length prefix and zero, as the component hands them over; one sink call per line.
// Built for each vector width this processor has (SSE2, AVX2, AVX-512BW): the fastest one counts.

// One bit per byte of the 64 at `bytes` that is a tab or a line feed.
struct MarksSse2 {
    static constexpr const char* kName = "SSE2";
    static std::uint64_t Marks(const char* bytes) noexcept {
        std::uint64_t marks = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
            const __m128i hits =
                _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
            marks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * i);
        }
        return marks;
    }
};
struct MarksAvx2 {
    static constexpr const char* kName = "AVX2";
    [[gnu::target("avx2")]] static std::uint32_t Half(const char* at) noexcept {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\t')),
                                             _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\n')));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
    }
    [[gnu::target("avx2")]] static std::uint64_t Marks(const char* bytes) noexcept {
        return Half(bytes) | std::uint64_t{Half(bytes + 32)} << 32;
    }
};
struct MarksAvx512 {
    static constexpr const char* kName = "AVX-512BW";
    [[gnu::target("avx512f,avx512bw")]] static std::uint64_t Marks(const char* bytes) noexcept {
        const __m512i chunk = _mm512_loadu_si512(bytes);
        return _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\t')) |
               _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\n'));
    }
};

// The Id field of a line, read like atol within 1..2147483647 (0 otherwise). A line that starts with one to
// seven digits has them read from its first eight bytes at once (the buffer holds eight bytes behind any line
// start); any other start takes the general reading of its first word.
inline std::int32_t FloorId(const char* field, std::size_t size) noexcept {
    std::uint64_t bytes;
    std::memcpy(&bytes, field, sizeof bytes);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kDigitHigh = 0x3030303030303030u;
    // A byte is a digit when its high half is 3 and stays 3 with 6 added: a nonzero byte here is none. A carry
    // out of a byte goes only into the bytes behind it, which are behind the first non-digit.
    const std::uint64_t other = ((bytes & kHigh) ^ kDigitHigh) | (((bytes + 0x0606060606060606u) & kHigh) ^ kDigitHigh);
    const int count = std::countr_zero(other) / 8;
    if (count == 0 || count == 8 || static_cast<std::size_t>(count) > size) {
        std::size_t word = 0;
        while (word < size && field[word] != ' ') ++word;
        return ParseMessageId(std::string_view(field, word));
    }
    // The digits moved to the top bytes, zeros below; then pairs, fours and eights combined by multiplying.
    std::uint64_t value = (bytes & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - count));
    value = (value * 10) + (value >> 8);
    value = (((value & 0x000000FF000000FFu) * 0x000F424000000064u) +
             (((value >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
            32;
    return static_cast<std::int32_t>(value);
}

// The type a keyword field names (its word ends at its first blank), or 0: the five keywords differ in their
// first letter, so one table look and one comparison decide.
inline std::int32_t FloorKeyword(const char* field, std::size_t size) noexcept {
    static constexpr auto kByLetter = [] {
        struct Table {
            signed char entry[256]{};
        } table;
        for (std::size_t i = 0; i < kMessageKeywords.size(); ++i)
            table.entry[static_cast<unsigned char>(kMessageKeywords[i].keyword[0])] = static_cast<signed char>(i + 1);
        return table;
    }();
    if (size == 0) return 0;
    const int entry = kByLetter.entry[static_cast<unsigned char>(field[0])];
    if (entry == 0) return 0;
    const MessageKeyword& candidate = kMessageKeywords[static_cast<std::size_t>(entry - 1)];
    const std::size_t length = candidate.keyword.size();
    if (size < length || (size > length && field[length] != ' ')) return 0;
    // Compared as two overlapping words (every keyword has 4 to 16 bytes) rather than by a library call.
    const auto same = [&]<class Word>(Word) {
        Word x, y, xEnd, yEnd;
        std::memcpy(&x, field, sizeof x), std::memcpy(&y, candidate.keyword.data(), sizeof y);
        std::memcpy(&xEnd, field + length - sizeof xEnd, sizeof xEnd);
        std::memcpy(&yEnd, candidate.keyword.data() + length - sizeof yEnd, sizeof yEnd);
        return x == y && xEnd == yEnd;
    };
    return (length >= 8 ? same(std::uint64_t{}) : same(std::uint32_t{})) ? candidate.type : 0;
}

// One text as the sink gets it: UTF-16 behind a 32-bit byte length, ended by a zero; the empty text is null.
inline BSTR FloorText(const char* bytes, std::size_t size, char16_t* units) noexcept {
    if (size == 0) return nullptr;
    if (!WidenAscii(std::string_view(bytes, size), units + 2)) std::abort();  // the backlog is ASCII
    units[2 + size] = 0;
    const auto byteLength = static_cast<std::uint32_t>(size * 2);
    std::memcpy(units, &byteLength, sizeof byteLength);
    return reinterpret_cast<BSTR>(units + 2);
}

template <class Isa, bool kChecks>
long long TightFloorLoop(const std::string& path, ILXCommunicationEvents* sink) {
    constexpr std::size_t kFloorBlock = std::size_t{64} << 10;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // 64 bytes of slack behind the block, so that the last stretch of a read is marked with one wide load.
    static std::vector<char> buffer(2 * kFloorBlock + 64);
    static std::vector<char16_t> text1(2 * kFloorBlock + 4), text2(2 * kFloorBlock + 4);
    // Kept out of the compiler's sight, so that every sink call stays a call.
    asm volatile("" : "+r"(sink));
    long long lines = 0;
    std::int32_t lastId = 0;
    std::size_t filled = 0;  // bytes of the buffer that hold the file, from its front
    off_t offset = 0;
    for (ssize_t got; (got = ::pread(fd, buffer.data() + filled, kFloorBlock, offset)) > 0;) {
        offset += got;
        filled += static_cast<std::size_t>(got);
        std::memset(buffer.data() + filled, 0, 64);  // zero bytes are no separators
        const char* const base = buffer.data();
        // The unfinished line from the last read starts the buffer; its separators are marked again.
        std::size_t lineStart = 0, ends[4];
        int found = 0;
        for (std::size_t chunk = 0; chunk < filled; chunk += 64) {
            for (std::uint64_t marks = Isa::Marks(base + chunk); marks != 0; marks &= marks - 1) {
                const std::size_t at = chunk + static_cast<std::size_t>(std::countr_zero(marks));
                if (base[at] == '\t') {
                    if (found < 4) ends[found++] = at;
                    continue;
                }
                std::size_t end = at;
                if (end > lineStart && base[end - 1] == '\r') --end;
                for (; found < 4; ++found) ends[found] = end;
                const auto from = [&](int i) { return i == 0 ? lineStart : std::min(ends[i - 1] + 1, end); };
                std::int32_t type = 8;
                if constexpr (kChecks) {
                    const std::int32_t id = FloorId(base + lineStart, ends[0] - lineStart);
                    type = FloorKeyword(base + from(1), ends[1] - from(1));
                    const bool valid = id > lastId && type != 0;
                    lastId = valid ? id : lastId;
                    if (!valid) {
                        found = 0;
                        lineStart = at + 1;
                        continue;
                    }
                }
                sink->OnMessage(type, FloorText(base + from(2), ends[2] - from(2), text1.data()),
                                FloorText(base + from(3), ends[3] - from(3), text2.data()));
                ++lines;
                found = 0;
                lineStart = at + 1;
            }
        }
        filled -= lineStart;
        if (filled == kFloorBlock) std::abort();  // a line longer than a block: not in the backlog
        std::memmove(buffer.data(), buffer.data() + lineStart, filled);
    }
    ::close(fd);
    return lines;
}

// The loop built for each width, everything it calls inlined and compiled for that width.
template <bool kChecks>
[[gnu::flatten]] long long TightFloorSse2(const std::string& path, ILXCommunicationEvents* sink) {
    return TightFloorLoop<MarksSse2, kChecks>(path, sink);
}
template <bool kChecks>
[[gnu::target("avx2"), gnu::flatten]] long long TightFloorAvx2(const std::string& path, ILXCommunicationEvents* sink) {
    return TightFloorLoop<MarksAvx2, kChecks>(path, sink);
}
template <bool kChecks>
[[gnu::target("avx2,avx512f,avx512bw"), gnu::flatten]] long long TightFloorAvx512(const std::string& path,
                                                                                  ILXCommunicationEvents* sink) {
    return TightFloorLoop<MarksAvx512, kChecks>(path, sink);
}

// The tight floor's Id and keyword readings give what the component's format gives, on the edges of both.
void CheckFloorReadings() {
    const char* const ids[] = {
        "1",           "12\tx", "1234567\t", "12345678\t", " 42\t", "-5\t",    "+7\t", "2147483647\t", "2147483648\t",
        "99999999999", "0\t",   "#12\t",     "abc",        "007\t", "12 34\t", "",     "9\r"};
    for (const char* id : ids) {
        char padded[32] = {};
        const std::size_t size = std::strcspn(id, "\t");
        std::memcpy(padded, id, std::strlen(id));
        std::size_t word = 0;
        while (word < size && id[word] != ' ') ++word;
        if (FloorId(padded, size) != ParseMessageId(std::string_view(id, word))) {
            std::fprintf(stderr, "check failed: the tight floor reads the Id of \"%s\" wrongly\n", id);
            std::exit(1);
        }
    }
    const char* const keywords[] = {"progress", "progress x", "progres",      "progressx", "Progress", "stop",
                                    "stops",    "message",    "intermediate", "custom",    "",         " stop"};
    for (const char* keyword : keywords) {
        const std::string_view field(keyword);
        if (FloorKeyword(keyword, field.size()) != MessageTypeOf(field.substr(0, field.find(' ')))) {
            std::fprintf(stderr, "check failed: the tight floor reads the keyword \"%s\" wrongly\n", keyword);
            std::exit(1);
        }
    }
}

struct FloorVariant {
    const char* name;
    long long (*read)(const std::string&, ILXCommunicationEvents*);
};

// The widths this processor runs, with and without the checks.
std::vector<FloorVariant> TightFloors(bool checks) {
    std::vector<FloorVariant> variants{{MarksSse2::kName, checks ? TightFloorSse2<true> : TightFloorSse2<false>}};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        variants.push_back({MarksAvx2::kName, checks ? TightFloorAvx2<true> : TightFloorAvx2<false>});
    if (__builtin_cpu_supports("avx512bw"))
        variants.push_back({MarksAvx512::kName, checks ? TightFloorAvx512<true> : TightFloorAvx512<false>});
    return variants;
}

// The reader the block reader replaced: a text stream, getline per line and tellg behind each, doing the
// same parsing and keeping as the component.
long long GetlineTellgReader(const std::string& path) {
    std::ifstream in(path);
    std::deque<CommunicationMessage> messages;
    std::int32_t lastId = 0;
    std::streampos position = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        CommunicationMessage message;
        if (testsupport::ParseMessageLine(line, message) && message.Id > lastId) {
            lastId = message.Id;
            messages.push_back(message);
        }
        position = in.tellg();
    }
    return static_cast<long long>(messages.size()) + (position == std::streampos(-1) ? 1 : 0);
}

class CountingSink final : public CLXCommunicationEventsSink {
public:
    HRESULT OnMessage(LONG, BSTR, BSTR) override {
        ++count;
        return S_OK;
    }
    long long count = 0;
};

// A component connected to a project in `folder`, polled with a clock that moves one second per poll.
class Harness {
public:
    explicit Harness(const std::string& folder) {
        CKapUnknown* unknown = nullptr;
        CreateCommunicationManager(&unknown);
        unknown->FinalConstruct();
        unknown->DelegatedQueryInterface(IID_ILXCommunicationManager, reinterpret_cast<void**>(&m_manager));
        unknown->DelegatedRelease();
        LXCreateSimpleContainerRoot(folder + "/project.lxproj", m_root.Out());
        KapComPtr<ILXContainerRootConsumerServer> consumer;
        m_manager->QueryInterface(IID_ILXContainerRootConsumerServer, consumer.OutObject());
        KapComPtr<ILXContainerRootConsumed> consumed;
        m_root.As(&consumed);
        consumer->OnConnect(consumed.Get());
    }
    ~Harness() { m_manager->Release(); }
    ILXCommunicationManager* operator->() const { return m_manager; }
    HRESULT PollDue() {
        s_now += 1.0;
        return m_manager->ProcessIncomingMessages();
    }
    static void UseTestClock() {
        KapSetClock([] { return s_now; });
    }

private:
    static inline double s_now = 1e9;
    ILXCommunicationManager* m_manager = nullptr;
    KapComPtr<ILXContainerRootServer> m_root;
};

struct Figure {
    double best = 1e300;
    void Add(double seconds) { best = std::min(best, seconds); }
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::exit(1);
    }
}

// The targets missed so far, said again at the end; any makes the program fail.
std::vector<std::string> g_missed;

void Miss(const std::string& what) { g_missed.push_back(what); }

// A target of 0: a figure printed for comparison, with no target of its own.
void PrintRatio(const char* what, double subject, double baseline, const char* unit, double scale, double target,
                bool atMost) {
    const double ratio = subject / baseline;
    std::printf("  %-44s %10.3f %s   baseline %10.3f %s   ratio %7.2f", what, subject * scale, unit, baseline * scale,
                unit, ratio);
    if (target == 0) {
        std::printf("   (no target)\n");
        return;
    }
    const bool met = atMost ? ratio <= target : ratio >= target;
    std::printf("   target %s %g: %s\n", atMost ? "<=" : ">=", target, met ? "met" : "MISSED");
    if (!met) {
        char text[256];
        std::snprintf(text, sizeof text, "%s: ratio %.2f, target %s %g", what, ratio, atMost ? "<=" : ">=", target);
        Miss(text);
    }
}

// The best time of each width of a tight floor, timed in turn with the others.
class TightFigures {
public:
    explicit TightFigures(bool checks) : m_variants(TightFloors(checks)), m_figures(m_variants.size()) {}
    void Run(const std::string& path, long long lines) {
        for (std::size_t i = 0; i < m_variants.size(); ++i) {
            CountingSink sink;
            m_figures[i].Add(SecondsOf([&] { m_variants[i].read(path, &sink); }));
            Check(sink.count == lines, "tight floor line count");
        }
    }
    // The fastest width's best time, and its name.
    double Best(const char** name) const {
        std::size_t best = 0;
        for (std::size_t i = 1; i < m_figures.size(); ++i)
            if (m_figures[i].best < m_figures[best].best) best = i;
        *name = m_variants[best].name;
        return m_figures[best].best;
    }
    void PrintWidths(const char* what) const {
        std::printf("  %-44s", what);
        for (std::size_t i = 0; i < m_variants.size(); ++i)
            std::printf(" %s %.3f ms", m_variants[i].name, m_figures[i].best * 1e3);
        std::printf("\n");
    }

private:
    std::vector<FloorVariant> m_variants;
    std::vector<Figure> m_figures;
};

// The poll's or the replay's figures against the tight floor, without and with the checks.
void PrintTightRatios(const char* subjectName, double subject, const TightFigures& bare, const TightFigures& checked) {
    const char *bareWidth = nullptr, *checkedWidth = nullptr;
    const double bareBest = bare.Best(&bareWidth), checkedBest = checked.Best(&checkedWidth);
    char what[128];
    std::snprintf(what, sizeof what, "%s vs tight floor, no checks (%s)", subjectName, bareWidth);
    PrintRatio(what, subject, bareBest, "ms", 1e3, 0, true);
    std::snprintf(what, sizeof what, "%s vs tight floor with checks (%s)", subjectName, checkedWidth);
    PrintRatio(what, subject, checkedBest, "ms", 1e3, 1.3, true);
    bare.PrintWidths("tight floor, no checks, by width");
    checked.PrintWidths("tight floor with checks, by width");
}

constexpr int kRuns = 7;

// The files of one run: the incoming file is the backlog renamed into place when a case needs it there.
struct Setup {
    long long lines;
    std::string folder, incoming, backlog;
    double megabytes = 0;

    void BacklogIn() const { std::filesystem::rename(backlog, incoming); }
    void BacklogOut() const { std::filesystem::rename(incoming, backlog); }
};

// `lines` valid lines such as "123<TAB>progress<TAB>Step42<TAB>done7".
void WriteBacklog(Setup& setup) {
    std::string text;
    text.reserve(static_cast<std::size_t>(setup.lines) * 32);
    for (long long id = 1; id <= setup.lines; ++id) {
        text += std::to_string(id);
        text += "\tprogress\tStep";
        text += std::to_string(id % 100);
        text += "\tdone";
        text += std::to_string(id % 10);
        text += "\r\n";
    }
    std::ofstream(setup.backlog, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    setup.megabytes = static_cast<double>(text.size()) / 1e6;
    Check(BlockReadCountLines(setup.backlog) == setup.lines, "baseline line count");
}

// A poll of the whole backlog, appended since the last read, delivered to one counting sink; beside the plain
// block read and the getline+tellg reader.
void BacklogPoll(const Setup& setup) {
    Figure block, floor, poll, getline;
    TightFigures tight(false), tightChecked(true);
    long long pollReads = 0, blockReads = 0, getlineReads = 0;
    for (int run = 0; run < kRuns; ++run) {
        long long before = ReadSyscalls();
        block.Add(SecondsOf([&] { BlockReadCountLines(setup.backlog); }));
        blockReads = ReadSyscalls() - before;
        CountingSink floorSink;
        floor.Add(SecondsOf([&] { Check(FloorRead(setup.backlog, &floorSink) == setup.lines, "floor line count"); }));
        tight.Run(setup.backlog, setup.lines);
        tightChecked.Run(setup.backlog, setup.lines);

        Harness harness(setup.folder);
        CountingSink sink;
        LONG cookie;
        harness->Advise(&sink, &cookie);  // the incoming file is missing yet: nothing to replay
        setup.BacklogIn();
        before = ReadSyscalls();
        poll.Add(SecondsOf([&] { Check(harness.PollDue() == S_OK, "poll"); }));
        pollReads = ReadSyscalls() - before;
        Check(sink.count == setup.lines, "every message delivered");
        setup.BacklogOut();
    }
    for (int run = 0; run < 2; ++run) {
        const long long before = ReadSyscalls();
        getline.Add(SecondsOf([&] { Check(GetlineTellgReader(setup.backlog) == setup.lines, "getline reader"); }));
        getlineReads = ReadSyscalls() - before;
    }
    std::printf("backlog poll of %lld lines, %.1f MB (best of %d runs):\n", setup.lines, setup.megabytes, kRuns);
    PrintRatio("poll vs plain block read", poll.best, block.best, "ms", 1e3, 4, true);
    PrintRatio("poll vs memchr floor (per-line memchr)", poll.best, floor.best, "ms", 1e3, 1.5, true);
    PrintTightRatios("poll", poll.best, tight, tightChecked);
    PrintRatio("getline+tellg reader vs poll", getline.best, poll.best, "ms", 1e3, 20, false);
    std::printf("  %-44s %10.1f ns per line, %.0f MB/s\n", "poll", poll.best * 1e9 / static_cast<double>(setup.lines),
                setup.megabytes / poll.best);
    std::printf("  read system calls: poll %lld, plain block read %lld, getline reader %lld\n", pollReads, blockReads,
                getlineReads);
}

// The most heap a poll may take, whatever the backlog.
constexpr double kPollHeapLimit = 2.5 * 1024 * 1024;

void PrintHeap(const char* what, long long peak) {
    PrintRatio(what, static_cast<double>(peak), kPollHeapLimit, "MiB", 1.0 / (1024 * 1024), 1, true);
}

// The heap a backlog poll takes, delivering every message to a counting sink; and a replaced file read from
// its start whose every Id was taken in already, which delivers nothing.
void BacklogMemory(const Setup& setup) {
    long long bufferPeak = 0, peak = 0;
    {
        Harness harness(setup.folder);
        CountingSink sink;
        LONG cookie;
        harness->Advise(&sink, &cookie);
        setup.BacklogIn();
        StartCounting();
        Check(harness.PollDue() == S_OK, "poll");
        StopCounting();
        peak = g_heapPeak;
        harness->Unadvise(cookie);

        std::filesystem::copy_file(setup.incoming, setup.backlog);
        std::filesystem::rename(setup.backlog, setup.incoming);
        StartCounting();
        Check(harness.PollDue() == S_OK, "poll of a replaced file");
        StopCounting();
        bufferPeak = g_heapPeak;
        setup.BacklogOut();
    }
    std::printf("memory of the backlog poll of %lld lines (limit 2.5 MiB):\n", setup.lines);
    PrintHeap("peak heap delivering every message", peak);
    PrintHeap("peak heap reading, delivering nothing", bufferPeak);
}

// A file of about `megabytes` MB in lines of about 200 bytes, polled whole into a counting sink: time beside
// the plain block read, and peak heap.
void LargeFile(const Setup& setup, long long megabytes) {
    const std::string large = setup.folder + "/large.txt";
    long long lines = 0;
    {
        std::string text;
        const std::string filler(170, 'x');
        std::ofstream out(large, std::ios::binary);
        const long long target = megabytes * 1000000;
        long long size = 0;
        while (size < target) {
            text.clear();
            for (int i = 0; i < 4096 && size + static_cast<long long>(text.size()) < target; ++i) {
                ++lines;
                text += std::to_string(lines);
                text += "\tmessage\t";
                text += filler;
                text += "\tdone\r\n";
            }
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            size += static_cast<long long>(text.size());
        }
    }
    Figure block, poll;
    long long peak = 0;
    constexpr int kLargeRuns = 3;
    for (int run = 0; run < kLargeRuns; ++run) {
        block.Add(SecondsOf([&] { Check(BlockReadCountLines(large) == lines, "large file line count"); }));
        Harness harness(setup.folder);
        CountingSink sink;
        LONG cookie;
        harness->Advise(&sink, &cookie);
        std::filesystem::rename(large, setup.incoming);
        StartCounting();
        poll.Add(SecondsOf([&] { Check(harness.PollDue() == S_OK, "poll of the large file"); }));
        StopCounting();
        peak = std::max(peak, g_heapPeak);
        Check(sink.count == lines, "every message of the large file delivered");
        std::filesystem::rename(setup.incoming, large);
    }
    std::filesystem::remove(large);
    std::printf("poll of a %lld MB file of %lld lines (best of %d runs):\n", megabytes, lines, kLargeRuns);
    PrintRatio("poll vs plain block read", poll.best, block.best, "ms", 1e3, 4, true);
    PrintHeap("peak heap during the poll", peak);
}

// Advise on a file whose messages were all taken in: the new sink gets every one replayed.
void AdviseReplay(const Setup& setup) {
    Figure advise, block, floor;
    TightFigures tight(false), tightChecked(true);
    Harness harness(setup.folder);
    setup.BacklogIn();
    Check(harness.PollDue() == S_OK, "poll before Advise");
    for (int run = 0; run < kRuns; ++run) {
        block.Add(SecondsOf([&] { BlockReadCountLines(setup.incoming); }));
        CountingSink floorSink;
        floor.Add(SecondsOf([&] { Check(FloorRead(setup.incoming, &floorSink) == setup.lines, "floor line count"); }));
        tight.Run(setup.incoming, setup.lines);
        tightChecked.Run(setup.incoming, setup.lines);
        CountingSink sink;
        LONG cookie;
        advise.Add(SecondsOf([&] { Check(harness->Advise(&sink, &cookie) == S_OK, "Advise"); }));
        Check(sink.count == setup.lines, "every message replayed");
        harness->Unadvise(cookie);
    }
    setup.BacklogOut();
    std::printf("Advise replaying %lld messages already taken in (best of %d runs):\n", setup.lines, kRuns);
    PrintRatio("Advise vs plain block read", advise.best, block.best, "ms", 1e3, 4, true);
    PrintRatio("Advise vs memchr floor (per-line memchr)", advise.best, floor.best, "ms", 1e3, 1.5, true);
    PrintTightRatios("Advise", advise.best, tight, tightChecked);
}

constexpr int kCalls = 20000;

// A poll of an unchanged file beside the system calls it cannot do without: for a file within the 1 KiB head
// that names it, and for one beyond it.
// Gives the best time of one poll, of the smaller file.
double UnchangedPolls(const Setup& setup) {
    double smallest = 0;
    for (const int lines : {10, 100}) {
        Figure unchanged, openSeekClose;
        Harness harness(setup.folder);
        {
            std::ofstream file(setup.incoming, std::ios::binary);
            for (int id = 1; id <= lines; ++id) file << id << "\tprogress\tStep42\tdone7\r\n";
        }
        Check(harness.PollDue() == S_OK, "first poll");
        for (int run = 0; run < kRuns; ++run) {
            openSeekClose.Add(SecondsOf([&] {
                for (int i = 0; i < kCalls; ++i) {
                    const int fd = ::open(setup.incoming.c_str(), O_RDONLY | O_CLOEXEC);
                    ::lseek(fd, 0, SEEK_END);
                    ::close(fd);
                }
            }));
            unchanged.Add(SecondsOf([&] {
                for (int i = 0; i < kCalls; ++i) harness.PollDue();
            }));
        }
        const auto bytes = static_cast<long long>(std::filesystem::file_size(setup.incoming));
        std::filesystem::remove(setup.incoming);
        std::printf("poll of an unchanged file of %lld bytes, forced (%d calls, best of %d runs):\n", bytes, kCalls,
                    kRuns);
        PrintRatio("poll vs open+lseek+close", unchanged.best / kCalls, openSeekClose.best / kCalls, "us", 1e6, 1.39,
                   true);
        if (smallest == 0) smallest = unchanged.best / kCalls;
    }
    return smallest;
}

// WriteMessage beside the system calls it cannot do without. Gives the best time of one call.
double WriteMessages(const Setup& setup) {
    Figure write, appendLoop, keptLoop, keptLookLoop;
    Harness harness(setup.folder);
    const std::string outgoing = setup.folder + "/FromOrinServer.txt";
    const std::string plain = setup.folder + "/plain.txt";
    const KapBSTR text1("Step42"), text2("done7");
    const std::string line = "1\tprogress\tStep42\tdone7\r\n";
    for (int run = 0; run < kRuns; ++run) {
        appendLoop.Add(SecondsOf([&] {
            for (int i = 0; i < kCalls; ++i) {
                const int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
                Check(::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()), "write");
                ::close(fd);
            }
        }));
        const auto keptDescriptor = [&](bool look) {
            const int fd = ::open(plain.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOATIME, 0666);
            struct stat kept {};
            Check(::fstat(fd, &kept) == 0, "fstat");
            char landed[64];
            for (int i = 0; i < kCalls; ++i) {
                struct stat status {};
                Check(
                    ::stat(plain.c_str(), &status) == 0 && status.st_ino == kept.st_ino && status.st_dev == kept.st_dev,
                    "stat");
                Check(::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()), "write");
                if (look)
                    Check(::pread(fd, landed, line.size() + 1, status.st_size) == static_cast<ssize_t>(line.size()),
                          "pread");
            }
            ::close(fd);
        };
        keptLoop.Add(SecondsOf([&] { keptDescriptor(false); }));
        std::filesystem::remove(plain);
        keptLookLoop.Add(SecondsOf([&] { keptDescriptor(true); }));
        write.Add(SecondsOf([&] {
            for (int i = 0; i < kCalls; ++i) harness->WriteMessage(8, text1, text2);
        }));
        std::filesystem::remove(plain);
        std::filesystem::remove(outgoing);
    }
    std::printf("WriteMessage (%d calls, best of %d runs):\n", kCalls, kRuns);
    PrintRatio("WriteMessage vs open(O_APPEND)+write+close", write.best / kCalls, appendLoop.best / kCalls, "us", 1e6,
               1.3, true);
    PrintRatio("WriteMessage vs kept: stat+write+pread", write.best / kCalls, keptLookLoop.best / kCalls, "us", 1e6,
               1.3, true);
    PrintRatio("WriteMessage vs kept: stat+write", write.best / kCalls, keptLoop.best / kCalls, "us", 1e6, 0, true);
    return write.best / kCalls;
}

// What letting one thread at a time into an object adds to every call: entering and leaving its gate, beside
// the two cheapest calls it guards.
void ThreadGateCost(double poll, double write) {
    constexpr int kVisits = 1000 * kCalls;
    ThreadGate gate;
    Figure visits;
    for (int run = 0; run < kRuns; ++run) {
        visits.Add(SecondsOf([&] {
            for (int i = 0; i < kVisits; ++i) {
                const ThreadGate::Visit visit(gate);
                asm volatile("" : : "r"(visit.Admitted()));  // kept, not folded away
            }
        }));
    }
    const double visit = visits.best / kVisits;
    std::printf("the one-thread check (%d calls, best of %d runs):\n", kVisits, kRuns);
    for (const auto& [call, time] : {std::pair{"an unchanged poll", poll}, std::pair{"a WriteMessage", write}}) {
        const double share = 100 * visit / time;
        std::printf("  check: %.1f ns a call, %.2f%% of %s   target <= 2%%: %s\n", visit * 1e9, share, call,
                    share <= 2 ? "met" : "MISSED");
        if (share > 2)
            Miss(std::string("the one-thread check's share of ") + call + ": " + std::to_string(share) +
                 "%, target <= 2%");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    setup.lines = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const long long largeMegabytes = argc > 2 ? std::atoll(argv[2]) : 200;
    const testsupport::TempFolder temp("lx-channel-bench");
    setup.folder = temp.Path().string();
    setup.incoming = setup.folder + "/ToOrinServer.txt";
    setup.backlog = setup.folder + "/backlog.txt";
    Harness::UseTestClock();
    CheckFloorReadings();
    WriteBacklog(setup);
    std::printf("channel_bench: %lld lines, %.1f MB, in %s\n", setup.lines, setup.megabytes, setup.folder.c_str());

    const auto wanted = [&](std::string_view name) {
        if (argc <= 3) return true;
        for (int i = 3; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    };
    if (wanted("poll")) BacklogPoll(setup);
    if (wanted("memory")) BacklogMemory(setup);
    if (wanted("large")) LargeFile(setup, largeMegabytes);
    if (wanted("advise")) AdviseReplay(setup);
    if (wanted("small")) {
        const double poll = UnchangedPolls(setup);
        const double write = WriteMessages(setup);
        ThreadGateCost(poll, write);
    } else if (wanted("write")) {
        WriteMessages(setup);
    }

    KapSetClock({});
    for (const std::string& missed : g_missed) std::printf("MISSED: %s\n", missed.c_str());
    return g_missed.empty() ? 0 : 1;
}
