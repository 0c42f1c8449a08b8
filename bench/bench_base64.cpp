// Base64 encoder throughput (RFC 4648), counted in input bytes per second.
//   Encode/64MiB        base64_encode: the std::string it returns is allocated on every call
//   EncodeTo/N          base64_encode_to into a buffer allocated once, as one run of text
//   EncodeLines/N       base64_encode_lines into a buffer allocated once: the MIME body form
//                       (RFC 2045 section 6.8) of 54-byte slices, each 72 characters + CR LF
// N is 1 MiB (close to the block CQelSmtpMail reads an attachment in, so the data stays in
// cache) and 64 MiB (out of cache). EncodeLines/N against EncodeTo/N is the cost of the line
// breaks; scripts/bench prints the ratio.
#include "text/base64.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

const std::vector<unsigned char>& input(std::size_t size)
{
    static std::vector<unsigned char> bytes;
    if (bytes.size() < size) {
        std::mt19937_64 rng(2045);
        bytes.resize(size);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

void Encode(benchmark::State& state, std::size_t mib)
{
    const std::size_t size = mib * kMiB;
    const unsigned char* data = input(size).data();
    for (auto _ : state) {
        std::string text = base64_encode(data, static_cast<unsigned int>(size));
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void EncodeTo(benchmark::State& state, std::size_t mib)
{
    const std::size_t size = mib * kMiB;
    const unsigned char* data = input(size).data();
    std::string out(base64_length(size), '\0');
    for (auto _ : state) {
        base64_encode_to(data, size, &out[0]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void EncodeLines(benchmark::State& state, std::size_t mib)
{
    const std::size_t size = mib * kMiB;
    const unsigned char* data = input(size).data();
    std::string out(base64_lines_length(size), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(base64_encode_lines(data, size, &out[0]));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Encode/64MiB", Encode, 64)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    for (const std::size_t mib : {1, 64}) {
        const std::string suffix = "/" + std::to_string(mib) + "MiB";
        const auto unit = mib == 1 ? benchmark::kMicrosecond : benchmark::kMillisecond;
        const double minTime = mib == 1 ? 0.5 : 1.0;
        benchmark::RegisterBenchmark(("EncodeTo" + suffix).c_str(), EncodeTo, mib)->Unit(unit)->MinTime(minTime);
        benchmark::RegisterBenchmark(("EncodeLines" + suffix).c_str(), EncodeLines, mib)->Unit(unit)->MinTime(minTime);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
