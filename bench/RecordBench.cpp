// Cost of records: encoding (build, compact, write), decoding (read and validate), field lookup
// and compaction, for a small record and a large one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwRecord.h"
#include "TwValue.h"

namespace {

std::string fieldName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "field%05d", i);
    return name;
}

// Fields alternate between integers and short texts, each with a revision.
TwRecord build(int fields) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwBenchRecord.TwDatastoreObject"));
    for (int i = 0; i < fields; ++i) {
        TwRecordField f = r.getOrAddField(fieldName(i));
        if (i % 2)
            f.setValue(TwValue(u"some text value"), TwRecordField::KEEP_FLAGS);
        else
            f.setValue(TwValue(int64_t(i) * 1000), TwRecordField::KEEP_FLAGS);
        f.setRevision(TwRevision{{1, uint32_t(i)}, {1, uint32_t(i)}});
    }
    return r;
}

void BM_Encode(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) {
        TwRecord r = build(fields);
        r.compact();
        TwBufChain chain(false, 32768);
        TwBufCursor w(chain);
        r.writeObject(w);
        bytes += w.position();
        benchmark::DoNotOptimize(chain.totalLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(20)->Arg(10000);

void BM_Decode(benchmark::State& state) {
    TwRecord source = build(static_cast<int>(state.range(0)));
    source.compact();
    const TwContigBuf* b = source.getBuffer();
    std::vector<uint8_t> bytes(b->data(), b->data() + b->length());
    for (auto _ : state) {
        TwBufChain chain(false, 32768);
        TwBufCursor w(chain), rd(chain);
        w.write(bytes.data(), bytes.size());
        TwRecord r(TwRecord::noStorage);
        r.readObject(rd);
        benchmark::DoNotOptimize(r.getRoot());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Arg(20)->Arg(10000);

void BM_FieldLookup(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    TwRecord r = build(fields);
    r.compact();
    std::vector<std::string> names;
    for (int i = 0; i < fields; ++i)
        names.push_back(fieldName((i * 7919) % fields));
    size_t next = 0;
    for (auto _ : state) {
        TwRecordField f = r.findField(names[next]);
        benchmark::DoNotOptimize(f.getOffset());
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldLookup)->Arg(20)->Arg(10000);

void BM_Compact(benchmark::State& state) {
    const TwRecord edited = build(static_cast<int>(state.range(0)));
    uint64_t bytes = 0;
    for (auto _ : state) {
        TwRecord r(edited);
        r.compact();
        bytes += r.getBuffer()->length();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compact)->Arg(20)->Arg(10000);

// The codec reading a buffer of range(0) chunks of 64 bytes the way the message reader does:
// it asks remaining() before each value. With a constant-time remaining() the cost per value
// is the same for 10 chunks and for 10,000.
void BM_CursorReadWithRemaining(benchmark::State& state) {
    const int chunks = static_cast<int>(state.range(0));
    const uint32_t kChunkSize = 64;
    const size_t values = static_cast<size_t>(chunks) * kChunkSize / 4;
    std::vector<uint8_t> bytes(values * 4, 7);
    uint64_t read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TwBufChain chain(false, kChunkSize);
        TwBufCursor w(chain), rd(chain);
        w.write(bytes.data(), bytes.size());
        state.ResumeTiming();
        uint64_t sum = 0;
        while (rd.remaining() >= 4)
            sum += rd.readU32();
        benchmark::DoNotOptimize(sum);
        read += values;
    }
    state.SetItemsProcessed(static_cast<int64_t>(read));
}
BENCHMARK(BM_CursorReadWithRemaining)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
