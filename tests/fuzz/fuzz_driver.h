// A fuzz target is a file that defines LLVMFuzzerTestOneInput, DvrFuzzSeeds and includes this
// header once. Built with -fsanitize=fuzzer and DVR_FUZZ_LIBFUZZER defined, libFuzzer drives it;
// otherwise the main below does, with nothing but the C++ library: it mutates the target's seeds
// (and any corpus files named on the command line) with a seeded random source.
//
//   target [--seconds=S] [--iterations=N] [--seed=R] [--max-len=B] [FILE|DIR ...]
//
// Runs until S seconds or N inputs, whichever comes first (without either: 60 seconds); files and
// directories add corpus entries. With files and neither bound given, each file is run once, so a
// saved crashing input can be replayed. The same seed and bounds replay the same inputs. When an
// input crashes the target, it is written to fuzz-crash-input in the working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Starting inputs, and pieces (tokens of the input's language) that mutations insert.
struct FuzzCorpus {
    std::vector<std::string> seeds;
    std::vector<std::string> pieces;
};
FuzzCorpus DvrFuzzSeeds();

// Stops the run with a message naming the input; for properties the target checks itself.
#define DVR_FUZZ_CHECK(condition)                                      \
    do {                                                               \
        if (!(condition)) DvrFuzzFail(__FILE__, __LINE__, #condition); \
    } while (0)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace dvr_fuzz {

// The input being run, for the crash handlers.
inline const uint8_t* currentData = nullptr;
inline size_t currentSize = 0;

// Async-signal-safe: only open, write and close.
inline void SaveCurrentInput() {
    if (!currentData) return;
    const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < currentSize) {
        const ssize_t wrote = ::write(fd, currentData + done, currentSize - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    ::close(fd);
    static const char note[] = "fuzz: the crashing input is in fuzz-crash-input\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, note, sizeof note - 1);
}

}  // namespace dvr_fuzz

[[noreturn]] inline void DvrFuzzFail(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "fuzz: %s:%d: check failed: %s (input of %zu bytes)\n", file, line, condition,
                 dvr_fuzz::currentSize);
    std::abort();
}

#ifndef DVR_FUZZ_LIBFUZZER

// Present when a sanitizer is linked in: it ends the process itself rather than by a signal.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace dvr_fuzz {

struct Options {
    double seconds = -1;
    long long iterations = -1;
    unsigned long long seed = 1;
    size_t maxLength = 4096;
    std::vector<std::string> paths;
};

inline void OnCrashSignal(int signalNumber) {
    SaveCurrentInput();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

inline bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&argument](const char* prefix) -> const char* {
            const size_t length = std::strlen(prefix);
            return argument.compare(0, length, prefix) == 0 ? argument.c_str() + length : nullptr;
        };
        if (const char* v = value("--seconds=")) {
            options->seconds = std::strtod(v, nullptr);
        } else if (const char* v = value("--iterations=")) {
            options->iterations = std::strtoll(v, nullptr, 10);
        } else if (const char* v = value("--seed=")) {
            options->seed = std::strtoull(v, nullptr, 10);
        } else if (const char* v = value("--max-len=")) {
            options->maxLength = static_cast<size_t>(std::strtoull(v, nullptr, 10));
        } else if (argument.compare(0, 2, "--") == 0) {
            std::fprintf(stderr, "usage: %s [--seconds=S] [--iterations=N] [--seed=R] [--max-len=B] [FILE|DIR ...]\n",
                         argv[0]);
            return false;
        } else {
            options->paths.push_back(argument);
        }
    }
    return true;
}

inline bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    *text = content.str();
    return true;
}

// The named files, and the regular files directly inside the named directories.
inline std::vector<std::string> ReadCorpus(const std::vector<std::string>& paths) {
    std::vector<std::string> corpus;
    for (const std::string& path : paths) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            std::string text;
            if (ReadWhole(path, &text)) corpus.push_back(text);
            continue;
        }
        DIR* directory = ::opendir(path.c_str());
        if (!directory) continue;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string file = path + "/" + entry->d_name;
            std::string text;
            if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ReadWhole(file, &text))
                corpus.push_back(text);
        }
        ::closedir(directory);
    }
    return corpus;
}

class Mutator {
public:
    Mutator(unsigned long long seed, std::vector<std::string> pieces, size_t maxLength)
        : random_(seed), pieces_(std::move(pieces)), maxLength_(maxLength) {}

    size_t Below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(random_() % bound); }

    std::string Mutate(std::string text, const std::vector<std::string>& corpus) {
        const size_t edits = 1 + Below(4);
        for (size_t i = 0; i < edits; ++i) Edit(text, corpus);
        if (text.size() > maxLength_) text.resize(maxLength_);
        return text;
    }

private:
    void Edit(std::string& text, const std::vector<std::string>& corpus) {
        const size_t at = Below(text.size() + 1);
        switch (Below(8)) {
            case 0:
                if (!pieces_.empty()) {
                    text.insert(at, pieces_[Below(pieces_.size())]);
                    break;
                }
                [[fallthrough]];
            case 1:
                text.insert(at, 1, static_cast<char>(Below(256)));
                break;
            case 2:
                if (!text.empty()) text.erase(at, 1 + Below(8));
                break;
            case 3:
                if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1u << Below(8)));
                break;
            case 4:
                if (at < text.size()) text[at] = static_cast<char>(Below(256));
                break;
            case 5: {
                // Repeat a slice: deepens nesting, lengthens lists.
                const std::string slice = text.substr(at, 1 + Below(16));
                const size_t times = 1 + Below(8);
                for (size_t k = 0; k < times && text.size() < maxLength_; ++k) text.insert(at, slice);
                break;
            }
            case 6:
                // Splice in part of another corpus entry.
                if (!corpus.empty()) {
                    const std::string& other = corpus[Below(corpus.size())];
                    const size_t from = Below(other.size() + 1);
                    text.insert(at, other, from, 1 + Below(64));
                }
                break;
            default:
                // Rarely: a cut loses most of the input at once.
                if (Below(4) == 0) text.resize(at);
                break;
        }
    }

    std::mt19937_64 random_;
    std::vector<std::string> pieces_;
    size_t maxLength_;
};

inline void Run(const std::string& input) {
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    // A copy of exactly the input's size, so a read past its end is caught by a sanitizer.
    std::vector<uint8_t> exact(data, data + input.size());
    currentData = exact.data();
    currentSize = exact.size();
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    currentData = nullptr;
    currentSize = 0;
}

inline int Main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return 2;
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(signalNumber, OnCrashSignal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrentInput);

    const std::vector<std::string> files = ReadCorpus(options.paths);
    if (!options.paths.empty() && options.seconds < 0 && options.iterations < 0) {
        for (const std::string& input : files) Run(input);
        std::printf("fuzz: ran %zu inputs\n", files.size());
        return 0;
    }
    if (options.seconds < 0 && options.iterations < 0) options.seconds = 60;

    FuzzCorpus corpus = DvrFuzzSeeds();
    corpus.seeds.insert(corpus.seeds.end(), files.begin(), files.end());
    if (corpus.seeds.empty()) corpus.seeds.emplace_back();
    Mutator mutator(options.seed, corpus.pieces, options.maxLength);

    const auto start = std::chrono::steady_clock::now();
    const auto timeLeft = [&] {
        return options.seconds < 0 ||
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < options.seconds;
    };
    long long count = 0;
    unsigned long long bytes = 0;
    for (const std::string& seed : corpus.seeds) {
        Run(seed);
        ++count;
        bytes += seed.size();
    }
    // Inputs that came out of mutation, mutated further: many edits reach deeper than a few.
    std::vector<std::string> pool = corpus.seeds;
    while ((options.iterations < 0 || count < options.iterations) && ((count & 63) != 0 || timeLeft())) {
        // A quarter of the inputs start again from a seed, so the pool cannot drift away from them.
        const std::string& parent =
            mutator.Below(4) == 0 ? corpus.seeds[mutator.Below(corpus.seeds.size())] : pool[mutator.Below(pool.size())];
        std::string input = mutator.Mutate(parent, pool);
        Run(input);
        ++count;
        bytes += input.size();
        if (pool.size() < corpus.seeds.size() + 4096)
            pool.push_back(std::move(input));
        else
            pool[corpus.seeds.size() + mutator.Below(4096)] = std::move(input);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fuzz: ran %lld inputs of %.0f bytes on average in %.1f s (seed %llu)\n", count,
                count ? static_cast<double>(bytes) / static_cast<double>(count) : 0.0, elapsed, options.seed);
    return 0;
}

}  // namespace dvr_fuzz

int main(int argc, char** argv) {
    return dvr_fuzz::Main(argc, argv);
}

#endif  // DVR_FUZZ_LIBFUZZER
