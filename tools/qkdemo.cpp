// SPDX-License-Identifier: MIT
// qkdemo: compresses one file with the library's stream interface and prints
// the sizes (and the time taken), optionally writing the stream. A small
// sample tool for timing and an example of the stream interface; not part of
// the library.
//
//   qkdemo [-1..-9] [-v...] INPUT [OUTPUT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qklib.h"

namespace {

// Loads a whole file into memory, compresses it in a single stream and reports sizes, ratio and
// elapsed time. The stream calls must run in order: init, then compress with QK_FINISH until the
// library stops asking for more, then end. Output is written only after the stream has finished
// successfully, and failures return 1 with a message on stderr.
bool readFile(const char *path, std::vector<char> &data)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + got);
    // `fread` returns 0 both at end of file and on error, so the error flag decides, and it must
    // be read before the file is closed.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    int level = 9;
    int verbosity = 0;
    const char *input = nullptr;
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // The check for a terminator means "-5" selects level 5, while "-12" falls through and is
        // taken as a file name.
        if (a[0] == '-' && a[1] >= '1' && a[1] <= '9' && a[2] == '\0') {
            level = a[1] - '0';
        } else if (a[0] == '-' && a[1] == 'v') {
            // Counts the run of v's, so "-vvv" adds 3 to the verbosity.
            for (const char *p = a + 1; *p == 'v'; p++) verbosity++;
        } else if (input == nullptr) {
            input = a;
        } else if (output == nullptr) {
            output = a;
        } else {
            // A third file name clears the input so that the usage check below catches it too.
            input = nullptr;
            break;
        }
    }
    if (input == nullptr) {
        std::fprintf(stderr, "usage: qkdemo [-1..-9] [-v...] INPUT [OUTPUT]\n");
        return 1;
    }

    std::vector<char> data;
    if (!readFile(input, data)) {
        std::fprintf(stderr, "qkdemo: cannot read %s\n", input);
        return 1;
    }

    QkStream stream;
    std::memset(&stream, 0, sizeof stream);
    int rc = QK2_qkCompressInit(&stream, level, verbosity, 0);
    if (rc != QK_OK) {
        std::fprintf(stderr, "qkdemo: init failed (%d)\n", rc);
        return 1;
    }

    // Generous output room: the stream never grows much beyond its input.
    std::vector<char> coded(data.size() + data.size() / 50 + 1024);
    // Timing starts after the input is read and the output buffer allocated, so neither counts.
    const auto start = std::chrono::steady_clock::now();
    stream.nextIn = data.data();
    stream.availIn = static_cast<unsigned int>(data.size());
    stream.nextOut = coded.data();
    stream.availOut = static_cast<unsigned int>(coded.size());
    // All input and output room is supplied up front, so the loop only repeats the finish request
    // and leaves on the end of the stream or an error.
    do rc = QK2_qkCompress(&stream, QK_FINISH);
    while (rc == QK_FINISH_OK);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // `availOut` is the room left over: with 2044 bytes of room and 1700 left, the stream took
    // 344.
    const size_t codedSize = coded.size() - stream.availOut;
    // Runs before `rc` is checked, so the stream is also ended when compression failed.
    QK2_qkCompressEnd(&stream);
    if (rc != QK_STREAM_END) {
        std::fprintf(stderr, "qkdemo: compression failed (%d)\n", rc);
        return 1;
    }

    if (output != nullptr) {
        FILE *f = std::fopen(output, "wb");
        // Closing is checked as well, since buffered bytes may fail to reach the disk only then.
        if (f == nullptr || std::fwrite(coded.data(), 1, codedSize, f) != codedSize || std::fclose(f) != 0) {
            std::fprintf(stderr, "qkdemo: cannot write %s\n", output);
            return 1;
        }
    }

    // Bits spent per input byte: 1000 bytes coded in 250 give 2.0. Empty input reports 0 instead
    // of dividing by zero.
    const double ratio =
        data.empty() ? 0.0 : 8.0 * static_cast<double>(codedSize) / static_cast<double>(data.size());
    std::printf("%s: %zu -> %zu bytes, %.3f bits/byte, level %d, %.3f s\n", input, data.size(), codedSize,
                ratio, level, seconds);
    return 0;
}
