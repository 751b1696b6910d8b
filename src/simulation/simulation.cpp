#include "simulation/simulation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "args.h"
#include "evaluation/evaluation.h"
#include "failure.h"
#include "parallel.h"
#include "simulation/comparison.h"

namespace {

// One flow to simulate.
struct FlowJob {
  SimPath path;
  SimSettings settings;
  int flow;
  long units;
};

// One step of the splitmix64 sequence: a bijective mix of 64 bits.
uint64_t Mix(uint64_t _x) {
  _x += 0x9e3779b97f4a7c15ULL;
  _x = (_x ^ (_x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  _x = (_x ^ (_x >> 27)) * 0x94d049bb133111ebULL;
  return _x ^ (_x >> 31);
}

long ChunkCount(long _units) { return (_units + kSimChunkUnits - 1) / kSimChunkUnits; }

// Chunks simulated between two poolings: bounds the memory of the per-chunk moments however
// many units are asked for.
const int kChunkBatch = 4096;

// Simulates every job's chunks on up to _threads threads. The chunks are taken in batches; within
// a batch, which thread takes which chunk is left to chance, each chunk writes only its own
// moments, and the batch is pooled per flow in chunk order before the next one starts, so the
// result is the same for every thread count. Rows are integer counts and add up to the same
// totals in any order.
void SimulateJobs(const std::vector<FlowJob>& _jobs, int _rseed, int _run, int _threads, bool _rows,
                  std::vector<SimFlowSample>* _out) {
  // firstTask[j]: the index of job j's chunk 0 among all chunks, jobs in order.
  std::vector<long> firstTask(_jobs.size() + 1, 0);
  for (size_t j = 0; j < _jobs.size(); j++)
    firstTask[j + 1] = firstTask[j] + ChunkCount(_jobs[j].units);
  const long tasks = firstTask.back();
  auto jobOf = [&](long _task) {
    return static_cast<int>(std::upper_bound(firstTask.begin(), firstTask.end(), _task) -
                            firstTask.begin()) -
           1;
  };

  std::vector<SimMoments> moments(static_cast<size_t>(std::min<long>(tasks, kChunkBatch)));
  // No more threads than chunks of one batch can keep busy, whatever -j asks for: each has its own
  // scratch.
  const int threads = static_cast<int>(std::max<long>(1, std::min<long>({_threads, tasks, kChunkBatch})));
  std::vector<SimScratch> scratch(threads);
  _out->assign(_jobs.size(), SimFlowSample{});
  for (size_t j = 0; j < _jobs.size(); j++) {
    ClearMoments(&(*_out)[j].moments);
    if (_rows) (*_out)[j].rows.Resize(_jobs[j].path.nhops + 1);
  }
  std::mutex rowsLock;

  for (long base = 0; base < tasks; base += kChunkBatch) {
    const int count = static_cast<int>(std::min<long>(kChunkBatch, tasks - base));
    // An interrupt leaves the batch's remaining chunks undone and ends the invocation after it.
    ParallelFor(count, threads, [&](int _t, int _worker) {
      if (InterruptRequested()) return;
      const long task = base + _t;
      const int j = jobOf(task);
      const FlowJob& job = _jobs[j];
      const long c = task - firstTask[j];
      const long first = c * kSimChunkUnits;
      const long units = std::min(kSimChunkUnits, job.units - first);
      SimScratch* s = &scratch[_worker];
      SimulateChunk(job.path, job.settings, SimChunkSeed(_rseed, _run, job.flow, c), units, s,
                    &moments[_t]);
      if (!_rows) return;
      std::lock_guard<std::mutex> hold(rowsLock);
      SimRows& r = (*_out)[j].rows;
      for (size_t p = 0; p < r.data.size(); p++) {
        r.data[p] += s->rows.data[p];
        r.control[p] += s->rows.control[p];
        r.ack[p] += s->rows.ack[p];
      }
    });
    EndIfInterrupted();
    for (int t = 0; t < count; t++) AddMoments(&(*_out)[jobOf(base + t)].moments, moments[t]);
  }
}

const char* QuantityName(int _q) { return _q == 0 ? "CF" : _q == 1 ? "PEP" : "PACK"; }

const SimEstimate& Quantity(const SimFlowResult& _f, int _q) {
  return _q == 0 ? _f.CF : _q == 1 ? _f.PEP : _f.PACK;
}

}  // namespace

uint64_t SimChunkSeed(int _rseed, int _run, int _flow, long _chunk) {
  uint64_t h = Mix(static_cast<uint64_t>(static_cast<uint32_t>(_rseed)));
  h = Mix(h ^ static_cast<uint64_t>(static_cast<uint32_t>(_run)));
  h = Mix(h ^ static_cast<uint64_t>(static_cast<uint32_t>(_flow)));
  return Mix(h ^ static_cast<uint64_t>(_chunk));
}

void SimulateFlow(const HopVectors& _v, const SimSettings& _s, int _rseed, int _run, int _flow,
                  long _units, int _threads, bool _rows, SimFlowSample* _out) {
  std::vector<FlowJob> jobs(1);
  BuildSimPath(_v, &jobs[0].path);
  jobs[0].settings = _s;
  jobs[0].flow = _flow;
  jobs[0].units = _units;
  std::vector<SimFlowSample> out;
  SimulateJobs(jobs, _rseed, _run, _threads, _rows, &out);
  *_out = out[0];
}

SimSettings SimSettingsFromArgs(int _nhops) {
  SimSettings s;
  SetModelOptions(_nhops, &s);
  s.rtx = args.rtx;
  s.CFCompensation = args.CFCompensation;
  return s;
}

void SimulateRun(const RunTables& _t, SimRunResult* _out) {
  const int numFlows = _t.numFlows;
  _out->run = _t.run;
  _out->numFlows = numFlows;
  _out->packets = args.simPackets;
  _out->agreeing = _out->compared = 0;

  std::vector<FlowJob> jobs(numFlows);
  auto hops = std::make_unique<HopVectors>();
  for (int i = 0; i < numFlows; i++) {
    LoadHopVectors(_t.flows[i], i, _t.grid, hops.get());
    BuildSimPath(*hops, &jobs[i].path);
    jobs[i].settings = SimSettingsFromArgs(hops->nhops);
    jobs[i].flow = i;
    jobs[i].units = args.simPackets;
  }
  std::vector<SimFlowSample> samples;
  SimulateJobs(jobs, args.rseed, _t.run, RequestedThreads(args.threads), false, &samples);

  for (int i = 0; i < numFlows; i++) {
    SimFlowResult& f = _out->flows[i];
    CompareFlow(samples[i].moments, jobs[i].path.W, jobs[i].settings, _t.CFi[i], _t.PEPi[i],
                _t.PACKi[i], &f);
    for (int q = 0; q < 3; q++) {
      const SimEstimate& e = Quantity(f, q);
      if (!e.compared) continue;
      _out->compared++;
      if (e.agrees) _out->agreeing++;
    }
  }
}

void PrintSimulation(FILE* _out, const SimRunResult& _r) {
  const bool windows = args.ackIterations > 0;
  fprintf(_out, "Simulation of run %d: %ld %s per flow, 95%% intervals, agreement when |z| <= %g\n",
          _r.run, _r.packets, windows ? "windows" : "packets", kAgreementZ);
  for (int i = 0; i < _r.numFlows; i++) {
    const SimFlowResult& f = _r.flows[i];
    for (int q = 0; q < 3; q++) {
      const SimEstimate& e = Quantity(f, q);
      fprintf(_out, "[Flow %d] %-4s analytical=%lf ", i, QuantityName(q), e.analytical);
      if (!e.compared) {
        if (q == 2) {
          fprintf(_out, "not simulated (-fai 0)\n");
          continue;
        }
        if (std::isfinite(e.mean)) fprintf(_out, "simulated=%lf ", e.mean);
        fprintf(_out, "not compared (fewer than %d %s in the sample)\n", kMinRatioEvents,
                windows ? "delivered packets or acknowledged windows" : "delivered packets");
        continue;
      }
      fprintf(_out, "simulated=%lf [%lf, %lf] z=%.2f%s\n", e.mean, e.ciLow, e.ciHigh, e.z,
              e.agrees ? "" : " DISAGREES");
    }
  }
  fprintf(_out, "Agreement: %d of %d quantities agree", _r.agreeing, _r.compared);
  const char* separator = "; disagreeing: ";
  for (int i = 0; i < _r.numFlows; i++)
    for (int q = 0; q < 3; q++) {
      const SimEstimate& e = Quantity(_r.flows[i], q);
      if (!e.compared || e.agrees) continue;
      fprintf(_out, "%s%s%d (z=%.2f)", separator, QuantityName(q), i, e.z);
      separator = ", ";
    }
  fprintf(_out, "\n\n");
}
