// CQelSmtpMail::CreatMessage with one attachment of N MiB of random bytes, read from a file in a
// temporary directory (warm in the page cache after the first iteration). The mail is the one
// `qelmail --dry-run --attach FILE --no-standard-headers` composes: no subject, an empty HTML body,
// the attachment as a Base64 part (RFC 2045). Throughput is counted in attachment bytes; the
// counter time_per_MiB (seconds) is the composition time per MiB of attachment, which scripts/bench compares
// across sizes.
#include "qelmail/QelSmtpMail.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// The temporary directory and the attachment files in it, removed at exit.
class Fixture {
public:
    Fixture()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelmail-bench-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_dir = buf.data();
    }
    ~Fixture()
    {
        for (const std::string& path : m_files)
            std::remove(path.c_str());
        ::rmdir(m_dir.c_str());
    }
    // A file of `size` random bytes, written once and kept for all runs.
    const std::string& File(std::size_t mib)
    {
        const std::string path = m_dir + "/attach-" + std::to_string(mib) + "MiB.bin";
        for (const std::string& f : m_files)
            if (f == path)
                return f;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!out) {
            std::perror(path.c_str());
            std::exit(1);
        }
        std::mt19937_64 rng(5322 + mib);
        std::vector<std::uint64_t> block(kMiB / 8);
        for (std::size_t i = 0; i < mib; ++i) {
            for (std::uint64_t& w : block)
                w = rng();
            if (std::fwrite(block.data(), 1, kMiB, out.get()) != kMiB) {
                std::perror(path.c_str());
                std::exit(1);
            }
        }
        m_files.push_back(path);
        return m_files.back();
    }

private:
    std::string m_dir;
    std::vector<std::string> m_files;
};

Fixture* g_fixture = nullptr;

void CreatMessage(benchmark::State& state, std::size_t mib)
{
    const std::string path = g_fixture->File(mib);
    CQelSmtpMail mail("gb2312");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.AddAttachment(path);
    mail.CreatMessage(); // warms the page cache
    if (mail.AttachmentFailed()) {
        state.SkipWithError("attachment not readable");
        return;
    }
    const std::size_t messageBytes = mail.GetMessage().size();
    for (auto _ : state) {
        mail.CreatMessage();
        benchmark::DoNotOptimize(mail.GetMessage().data());
        benchmark::ClobberMemory();
    }
    const double bytes = static_cast<double>(mib * kMiB);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mib * kMiB));
    state.counters["message_MiB"] = static_cast<double>(messageBytes) / kMiB;
    // Time per iteration divided by the attachment's MiB: the inverse of a rate of MiB per iteration.
    state.counters["time_per_MiB"] = benchmark::Counter(
        bytes / kMiB, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char** argv)
{
    Fixture fixture;
    g_fixture = &fixture;
    for (const std::size_t mib : {1, 16, 256}) {
        const std::string name = "CreatMessage/" + std::to_string(mib) + "MiB";
        auto* b = benchmark::RegisterBenchmark(name.c_str(), CreatMessage, mib);
        b->Unit(mib < 16 ? benchmark::kMicrosecond : benchmark::kMillisecond)->MinTime(mib > 16 ? 2.0 : 1.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
