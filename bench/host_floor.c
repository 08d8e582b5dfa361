// host_floor DIR: the floor host_bench holds lxcomm-host against, the same work done plainly in C. It reads
// DIR/ToOrinServer.txt in 64 KiB blocks, finds line feeds and tabs with one SSE2 pass marking both in a bitmask,
// takes a line as a message only with an Id in 1..2147483647 (read like atol) above the last one and one of the
// five keywords exactly, and prints each as lxcomm-host prints it by default: KEYWORD<TAB>TEXT1<TAB>TEXT2 and a
// line feed, texts of printable ASCII without backslashes as they are, a backslash doubled and any other
// byte below 0x20 and DEL as \xHH (bytes from 0x80 pass; the host's fuller escaping of those is never needed by the
// benchmark's backlog). Reads to the end of the file and stops.
#include <emmintrin.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Output in 32 KiB writes: half a pipe's default 64 KiB, so the reader drains one half while the other fills
// (the fastest size measured on a pipe into wc -l; 64 KiB writes go in lock-step with the reader).
enum { kBlock = 64 * 1024, kOutBlock = 32 * 1024 };

static char g_in[2 * kBlock + 64];
static char g_out[kOutBlock + 4 * kBlock];
static size_t g_outUsed;

static void FlushOut(void) {
    for (size_t done = 0; done < g_outUsed;) {
        const ssize_t n = write(STDOUT_FILENO, g_out + done, g_outUsed - done);
        if (n <= 0) exit(1);
        done += (size_t)n;
    }
    g_outUsed = 0;
}

// One bit per byte of the 64 at `bytes` that is a tab or a line feed.
static uint64_t Marks(const char* bytes) {
    uint64_t marks = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i chunk = _mm_loadu_si128((const __m128i*)(bytes + 16 * i));
        const __m128i hits =
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
        marks |= (uint64_t)(uint16_t)_mm_movemask_epi8(hits) << (16 * i);
    }
    return marks;
}

// The Id field read like atol (white space, one sign, digits up to the first other byte), 0 outside
// 1..2147483647.
static int32_t ParseId(const char* field, size_t size) {
    size_t i = 0;
    while (i < size && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    int negative = 0;
    if (i < size && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    int64_t value = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > 2147483647) return 0;
    }
    return negative || value == 0 ? 0 : (int32_t)value;
}

static const char* const kKeywords[] = {"custom", "intermediate", "stop", "progress", "message"};

// The keyword a keyword field names, its word ending at its first blank; null for none of the five.
static const char* Keyword(const char* field, size_t size, size_t* length) {
    size_t word = 0;
    while (word < size && field[word] != ' ') ++word;
    for (size_t i = 0; i < sizeof kKeywords / sizeof kKeywords[0]; ++i) {
        const size_t n = strlen(kKeywords[i]);
        if (n == word && memcmp(field, kKeywords[i], n) == 0) {
            *length = n;
            return kKeywords[i];
        }
    }
    return NULL;
}

// Appends a text to the output, escaped where it must be.
static void PutText(const char* text, size_t size) {
    size_t plain = 0;
    while (plain < size && (unsigned char)text[plain] - 0x20u < 0x5Fu && text[plain] != '\\') ++plain;
    memcpy(g_out + g_outUsed, text, plain);
    g_outUsed += plain;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = plain; i < size; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if ((c >= 0x20 && c < 0x7F && c != '\\') || c >= 0x80) {
            g_out[g_outUsed++] = (char)c;
            continue;
        }
        g_out[g_outUsed++] = '\\';
        if (c == '\\') {
            g_out[g_outUsed++] = '\\';
            continue;
        }
        g_out[g_outUsed++] = 'x';
        g_out[g_outUsed++] = kHex[c >> 4];
        g_out[g_outUsed++] = kHex[c & 0xF];
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host_floor DIR\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/ToOrinServer.txt", argv[1]);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    int32_t lastId = 0;
    size_t filled = 0;
    for (ssize_t got; (got = read(fd, g_in + filled, kBlock)) > 0;) {
        filled += (size_t)got;
        memset(g_in + filled, 0, 64);  // zero bytes are no separators
        size_t lineStart = 0, ends[4];
        int found = 0;
        for (size_t chunk = 0; chunk < filled; chunk += 64) {
            for (uint64_t marks = Marks(g_in + chunk); marks != 0; marks &= marks - 1) {
                const size_t at = chunk + (size_t)__builtin_ctzll(marks);
                if (g_in[at] == '\t') {
                    if (found < 4) ends[found++] = at;
                    continue;
                }
                size_t end = at;
                if (end > lineStart && g_in[end - 1] == '\r') --end;
                for (; found < 4; ++found) ends[found] = end;
                size_t from[4] = {lineStart, 0, 0, 0};
                for (int i = 1; i < 4; ++i) from[i] = ends[i - 1] + 1 < end ? ends[i - 1] + 1 : end;
                const int32_t id = ParseId(g_in + lineStart, ends[0] - lineStart);
                size_t keywordLength = 0;
                const char* keyword = Keyword(g_in + from[1], ends[1] - from[1], &keywordLength);
                if (id > lastId && keyword) {
                    lastId = id;
                    memcpy(g_out + g_outUsed, keyword, keywordLength);
                    g_outUsed += keywordLength;
                    g_out[g_outUsed++] = '\t';
                    PutText(g_in + from[2], ends[2] - from[2]);
                    g_out[g_outUsed++] = '\t';
                    PutText(g_in + from[3], ends[3] - from[3]);
                    g_out[g_outUsed++] = '\n';
                    if (g_outUsed >= kOutBlock) FlushOut();
                }
                found = 0;
                lineStart = at + 1;
            }
        }
        filled -= lineStart;
        if (filled >= kBlock) return 1;  // a line longer than a block: not in the benchmark's backlog
        memmove(g_in, g_in + lineStart, filled);
    }
    FlushOut();
    close(fd);
    return 0;
}
