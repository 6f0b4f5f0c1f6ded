// Writes the fuzzer's seed corpus into a folder: make_corpus DIR
#include "seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

// Writes each seed from MakeSeeds into DIR under its own name, replacing a file of that name and
// leaving others alone.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    int count = 0;
    for (const tunvane::fuzz::Seed& seed : tunvane::fuzz::MakeSeeds()) {
        std::ofstream out(dir / seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  std::streamsize(seed.bytes.size()));
        // A failed open is caught here too: the stream stays failed and write does nothing.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).c_str());
            return 1;
        }
        ++count;
    }
    // 88 seeds: 3 fixtures x 4 formats x 7 containers, plus 4 special packages.
    std::printf("%d seeds in %s\n", count, dir.c_str());
    return 0;
}
