// Parsing the lens database files from memory, against one xmllint run over the same files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qutils/xml.h"

namespace fs = std::filesystem;

namespace {

// Times XML parsing of the database files in one directory, in process and through an external
// command. Both benchmarks get their file list from databaseFiles; the in-process one parses texts
// loaded into memory beforehand, while the command reads the files itself on each run. If there
// are no files, or the command cannot be run, the benchmark is skipped with an error message.
const char* kDir = "/usr/share/lensfun/version_1";

std::vector<fs::path> databaseFiles() {
    std::vector<fs::path> files;
    if (!fs::is_directory(kDir)) return files;
    for (auto& e : fs::directory_iterator(kDir))
        if (e.path().extension() == ".xml") files.push_back(e.path());
    // Directory iteration order is unspecified; sorting makes the order repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

const std::vector<std::string>& databaseTexts() {
    // Loaded once, so disk reads stay out of the parse timing.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (const fs::path& f : databaseFiles()) {
            std::ifstream in(f, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            t.push_back(ss.str());
        }
        return t;
    }();
    return texts;
}

void BM_PXMLParseDatabases(benchmark::State& state) {
    const auto& texts = databaseTexts();
    if (texts.empty()) {
        state.SkipWithError("lens database files not installed");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& t : texts) {
            // A new document per text, so construction and destruction count towards the time.
            PXML doc;
            QUtils::ErrorChain e = doc.parseTags(t.c_str(), 0);
            benchmark::DoNotOptimize(doc.getNodeCount());
            bytes += int64_t(t.size());
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PXMLParseDatabases)->Unit(benchmark::kMillisecond);

void BM_XmllintNoout(benchmark::State& state) {
    std::vector<fs::path> files = databaseFiles();
    if (files.empty() || std::system("xmllint --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("lens database files or xmllint not installed");
        return;
    }
    std::string cmd = "xmllint --noout";
    // The quotes keep a path with spaces as one argument.
    for (const fs::path& f : files) cmd += " '" + f.string() + "'";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rc);
        // UseManualTime reports this value. It covers starting the shell and the process as well
        // as parsing.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_XmllintNoout)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
