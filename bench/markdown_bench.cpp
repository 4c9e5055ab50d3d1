// Throughput of a 64 KiB assistant reply in Markdown written as the transcript's RTF: headings,
// paragraphs with bold, code and links, lists, a code block and a table, as replies mix them.
#include "app/ui/transcript/rtf.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string mixed_reply(size_t bytes) {
    const std::string section =
        "## Choosing a quantisation\n\n"
        "A **smaller** file loads faster, and `Q4_K_M` keeps most of the quality. See the "
        "[model card](https://example.org/models/card) for the figures, or ask *again* later.\n\n"
        "- Download the GGUF file\n- Open **Library** and pick it\n  1. Set the context size\n"
        "  2. Press `Start`\n\n"
        "> Note: caf\xc3\xa9 \xe2\x80\x94 the engine needs the whole file in memory.\n\n"
        "```python\nimport json\n\ndef load(path):\n    with open(path) as f:\n"
        "        return json.load(f)  # {\"n_ctx\": 4096}\n```\n\n"
        "| Quantisation | Size | Quality |\n|:-------------|-----:|:-------:|\n| Q4_K_M | 4.1 GB | good |\n"
        "| Q8_0 | 7.2 GB | best |\n\n";
    std::string reply;
    while (reply.size() < bytes)
        reply += section;
    reply.resize(bytes);
    return reply;
}

void BM_markdown_to_rtf(benchmark::State& state) {
    const std::string reply = mixed_reply(65536);
    for (auto _ : state) {
        RtfBuilder rtf;
        rtf.markdown(reply.data(), reply.size());
        benchmark::DoNotOptimize(rtf.fragment().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_markdown_to_rtf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
