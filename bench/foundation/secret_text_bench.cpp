// The cost the last line of defence against secrets adds to every log line: the framework logger,
// the crash kit's log and the kits' console lines pass each line through maskSecretsInText. Lines
// as the program writes them: most have nothing to mask.

#include "platform/foundation/secret_text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void maskLine(benchmark::State& state, const std::string& line)
{
    for (auto _ : state) {
        std::string masked = platform::maskSecretsInText(line);
        benchmark::DoNotOptimize(masked);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

void BM_MaskALineWithoutSecrets(benchmark::State& state)
{
    maskLine(state, "[i] [BCBroadcaster : 2026-12-13 16:27:51 +0000] freeBufferPercent: 99.957600, estimatedBandwidth: 0.000000");
}
BENCHMARK(BM_MaskALineWithoutSecrets);

void BM_MaskALineWithAPublishURL(benchmark::State& state)
{
    maskLine(state, "[i] [RtmpManager : 2026-12-13 16:27:49 +0000] connecting to server: rtmp://127.0.47.2:1935/live/run-live-key");
}
BENCHMARK(BM_MaskALineWithAPublishURL);

// An ingest URL with credentials in its query, every value masked.
void BM_MaskALineWithAnIngestQuery(benchmark::State& state)
{
    maskLine(state, "[i] [RtmpManager : 2026-12-13 16:27:49 +0000] connecting to server: rtmp://ingest.example:1935/app?user=caster&password=hunter2");
}
BENCHMARK(BM_MaskALineWithAnIngestQuery);

} // namespace

BENCHMARK_MAIN();
