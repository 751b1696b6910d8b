// The in-memory tables of velmora.run(), filled from the run records as the -csv and -json writers
// read them, and moved into numpy arrays.
#include "python/tables.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "check.h"
#include "failure.h"

namespace py = pybind11;

namespace {

// A double as the JSON results hold it: NaN where they write null (a value that is not finite).
double AsJson(double _v) { return std::isfinite(_v) ? _v : NAN; }

// The column _v as a one-dimensional numpy array that owns its memory from now on.
template <typename T>
py::array ToArray(std::vector<T>* _v, const py::dtype& _type) {
  if (_v->empty()) return py::array(_type, std::vector<py::ssize_t>{0});
  auto* owned = new std::vector<T>(std::move(*_v));
  _v->clear();
  py::capsule release(owned, [](void* _p) { delete static_cast<std::vector<T>*>(_p); });
  return py::array(_type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(owned->size())},
                   std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, owned->data(),
                   release);
}

py::array Ints(std::vector<int64_t>* _v) { return ToArray(_v, py::dtype::of<int64_t>()); }
py::array Reals(std::vector<double>* _v) { return ToArray(_v, py::dtype::of<double>()); }
py::array Codes(std::vector<int8_t>* _v) { return ToArray(_v, py::dtype::of<int8_t>()); }
py::array Flags(std::vector<uint8_t>* _v) { return ToArray(_v, py::dtype("bool")); }

// The (runs, 20, 20) matrices of _v, row x, column y.
py::array Grids(std::vector<double>* _v) {
  const py::ssize_t runs = static_cast<py::ssize_t>(_v->size() / (kGridSize * kGridSize));
  VELMORA_ASSERT(_v->size() == static_cast<size_t>(runs) * kGridSize * kGridSize);
  return Reals(_v).reshape(std::vector<py::ssize_t>{runs, kGridSize, kGridSize});
}

py::object JsonNumber(double _v) {
  return std::isfinite(_v) ? py::object(py::float_(_v)) : py::object(py::none());
}

}  // namespace

struct TablesWriter::Columns {
  // flows: the -csv rows of every run.
  std::vector<int64_t> fRun, fFlow, fSenderX, fSenderY, fReceiverX, fReceiverY, fHops, fW, fM;
  std::vector<double> fCF, fPEP, fPACK;
  // runs: the reported runs (every run, or the two kept ones), kept as its KeptRun code.
  std::vector<int8_t> rKept;
  std::vector<int64_t> rRun;
  std::vector<double> rCF, rStddev, rMax, rMin;
  // path: every position of every flow of the reported runs.
  std::vector<int8_t> pKept;
  std::vector<int64_t> pRun, pFlow, pPosition, pX, pY;
  std::vector<double> pValues[8];
  std::vector<double> nodeCost;
  // sens: every shown figure at every position; figure as its index in kSensFigures.
  bool sens = false;
  std::vector<int8_t> sKept, sFigure;
  std::vector<int64_t> sRun, sFlow, sPosition;
  std::vector<double> sValues[SENS_INPUTS];
  std::vector<double> nodeSens;
  // sim: every quantity of every simulated flow; quantity as its index in kSensFigures (the
  // simulation estimates the same figures, CF, PEP and PACK, in that order).
  bool sim = false;
  std::vector<int8_t> mKept, mQuantity;
  std::vector<int64_t> mRun, mFlow, mPackets, mSamples;
  std::vector<double> mValues[5];
  std::vector<uint8_t> mAgrees, mCompared;
  // The summary: every run's mean CF, the runs' flow count, and whether the invocation closed.
  std::vector<double> runCF;
  int flows = 0;
  bool closed = false;
  std::string options;
};

TablesWriter::TablesWriter() : c_(new Columns) {}
TablesWriter::~TablesWriter() = default;

void TablesWriter::Open() {
  c_.reset(new Columns);
  c_->options = OptionsJsonText();
}

bool TablesWriter::ShowsSensitivities(int, KeptRun _kept) const {
  return _kept != KEPT_NONE || args.outminonly == 0;
}

void TablesWriter::StreamTo(py::object _handler) { handler_ = std::move(_handler); }

// Hands the pending run's tables on to the handler, keeping the runs' mean CF and the options.
void TablesWriter::HandOn() {
  pending_ = false;
  py::gil_scoped_acquire gil;
  py::dict tables = Tables();
  std::unique_ptr<Columns> next(new Columns);
  next->runCF = std::move(c_->runCF);
  next->flows = c_->flows;
  next->options = std::move(c_->options);
  c_ = std::move(next);
  try {
    if (!py::bool_(handler_(tables))) RequestInterrupt();
  } catch (py::error_already_set& e) {
    // The exception stays on this side of the invocation; it stops before its next run.
    e.discard_as_unraisable("velmora streamed run handler");
    RequestInterrupt();
  }
}

void TablesWriter::Run(const RunRecord& _r) {
  if (handler_ && pending_) HandOn();
  Columns& c = *c_;
  const RunTables& t = _r.tables;
  c.runCF.push_back(t.CF);
  c.flows = t.numFlows;
  for (int i = 0; i < t.numFlows; i++) {
    const Flow& f = t.flows[i];
    c.fRun.push_back(t.run);
    c.fFlow.push_back(i);
    c.fSenderX.push_back(NodeX(f.sender));
    c.fSenderY.push_back(NodeY(f.sender));
    c.fReceiverX.push_back(NodeX(f.receiver));
    c.fReceiverY.push_back(NodeY(f.receiver));
    c.fHops.push_back(PathHops(f));
    c.fW.push_back(f.W);
    c.fM.push_back(f.M);
    c.fCF.push_back(t.CFi[i]);
    c.fPEP.push_back(t.PEPi[i]);
    c.fPACK.push_back(t.PACKi[i]);
  }
  if (args.outminonly == 0) Report(_r);
  pending_ = true;
}

void TablesWriter::Extremes(const RunRecord& _lowest, const RunRecord& _highest) {
  Report(_lowest);
  Report(_highest);
}

void TablesWriter::Report(const RunRecord& _r) {
  Columns& c = *c_;
  const RunTables& t = _r.tables;
  const int8_t kept = static_cast<int8_t>(_r.kept);
  // Whether the first reported run has its derivatives decides whether the tables show them.
  if (c.rRun.empty()) c.sens = _r.sens != nullptr;
  c.rKept.push_back(kept);
  c.rRun.push_back(t.run);
  c.rCF.push_back(AsJson(t.CF));
  c.rStddev.push_back(AsJson(t.CF_stddev));
  c.rMax.push_back(AsJson(t.CF_max));
  c.rMin.push_back(AsJson(t.CF_min));
  for (int i = 0; i < t.numFlows; i++) {
    for (int j = 0; j < t.flows[i].flowLen; j++) {
      const PathPosition p = PathPositionOf(t, i, j);
      c.pKept.push_back(kept);
      c.pRun.push_back(t.run);
      c.pFlow.push_back(i);
      c.pPosition.push_back(j);
      c.pX.push_back(p.x);
      c.pY.push_back(p.y);
      const double values[8] = {p.per_data, p.PE_data, p.per_nack, p.PE_nack,
                                p.rawWeight, p.weight,  p.P,        p.cost};
      for (int k = 0; k < 8; k++) c.pValues[k].push_back(AsJson(values[k]));
    }
  }
  double cost[kGridSize][kGridSize];
  NodeCosts(t, cost);
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) c.nodeCost.push_back(AsJson(cost[x][y]));
  if (_r.sens != nullptr) {
    const int shown = SensFiguresShown();
    for (int i = 0; i < t.numFlows; i++) {
      const FlowSensitivity& f = _r.sens->flows[i];
      for (int k = 0; k < shown; k++) {
        const std::vector<SensRow>& rows = f.*kSensFigures[k].rows;
        VELMORA_ASSERT(rows.size() == static_cast<size_t>(t.flows[i].flowLen));
        for (size_t j = 0; j < rows.size(); j++) {
          c.sKept.push_back(kept);
          c.sRun.push_back(t.run);
          c.sFlow.push_back(i);
          c.sPosition.push_back(static_cast<int64_t>(j));
          c.sFigure.push_back(static_cast<int8_t>(k));
          for (int x = 0; x < SENS_INPUTS; x++) c.sValues[x].push_back(AsJson(rows[j][x]));
        }
      }
    }
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++) c.nodeSens.push_back(AsJson(_r.sens->node[x][y]));
  }
  if (_r.sim != nullptr) {
    const SimRunResult& s = *_r.sim;
    c.sim = true;
    for (int i = 0; i < SimFlowsShown(s); i++) {
      const SimFlowResult& f = s.flows[i];
      const SimEstimate* quantities[] = {&f.CF, &f.PEP, &f.PACK};
      for (int q = 0; q < 3; q++) {
        const SimEstimate& e = *quantities[q];
        c.mKept.push_back(kept);
        c.mRun.push_back(s.run);
        c.mFlow.push_back(i);
        c.mPackets.push_back(s.packets);
        c.mSamples.push_back(f.samples);
        c.mQuantity.push_back(static_cast<int8_t>(q));
        const double values[5] = {e.analytical, e.mean, e.ciLow, e.ciHigh, e.z};
        for (int k = 0; k < 5; k++) c.mValues[k].push_back(AsJson(values[k]));
        c.mAgrees.push_back(e.agrees ? 1 : 0);
        c.mCompared.push_back(e.compared ? 1 : 0);
      }
    }
  }
}

void TablesWriter::Close() {
  c_->closed = true;
  // With -ci the options record holds the count of runs made, known only now.
  if (args.ciWidth != 0) c_->options = OptionsJsonText();
  if (handler_ && pending_) HandOn();
}

void TablesWriter::Abort() {
  c_.reset(new Columns);
  pending_ = false;
}

py::dict TablesWriter::Take() {
  py::dict tables = Tables();
  c_.reset(new Columns);
  return tables;
}

py::dict TablesWriter::Tables() {
  Columns& c = *c_;
  py::dict tables;
  py::dict flows;
  flows["run"] = Ints(&c.fRun);
  flows["flow"] = Ints(&c.fFlow);
  flows["sender_x"] = Ints(&c.fSenderX);
  flows["sender_y"] = Ints(&c.fSenderY);
  flows["receiver_x"] = Ints(&c.fReceiverX);
  flows["receiver_y"] = Ints(&c.fReceiverY);
  flows["hops"] = Ints(&c.fHops);
  flows["W"] = Ints(&c.fW);
  flows["M"] = Ints(&c.fM);
  flows["CF"] = Reals(&c.fCF);
  flows["PEP"] = Reals(&c.fPEP);
  flows["PACK"] = Reals(&c.fPACK);
  tables["flows"] = flows;

  py::dict runs;
  runs["kept"] = Codes(&c.rKept);
  runs["run"] = Ints(&c.rRun);
  runs["CF"] = Reals(&c.rCF);
  runs["CF_stddev"] = Reals(&c.rStddev);
  runs["CF_max"] = Reals(&c.rMax);
  runs["CF_min"] = Reals(&c.rMin);
  tables["runs"] = runs;

  static const char* const kPathFields[8] = {"per_data",  "PE_data", "per_nack", "PE_nack",
                                             "rawWeight", "weight",  "P",        "cost"};
  py::dict path;
  path["kept"] = Codes(&c.pKept);
  path["run"] = Ints(&c.pRun);
  path["flow"] = Ints(&c.pFlow);
  path["position"] = Ints(&c.pPosition);
  path["x"] = Ints(&c.pX);
  path["y"] = Ints(&c.pY);
  for (int k = 0; k < 8; k++) path[kPathFields[k]] = Reals(&c.pValues[k]);
  tables["path"] = path;
  tables["node_cost"] = Grids(&c.nodeCost);

  if (c.sens) {
    py::dict sens;
    sens["kept"] = Codes(&c.sKept);
    sens["run"] = Ints(&c.sRun);
    sens["flow"] = Ints(&c.sFlow);
    sens["position"] = Ints(&c.sPosition);
    sens["figure"] = Codes(&c.sFigure);
    for (int x = 0; x < SENS_INPUTS; x++) sens[kSensInputNames[x]] = Reals(&c.sValues[x]);
    tables["sens"] = sens;
    tables["node_sens"] = Grids(&c.nodeSens);
  } else {
    tables["sens"] = py::none();
    tables["node_sens"] = py::none();
  }

  if (c.sim) {
    static const char* const kEstimateFields[5] = {"analytical", "mean", "ciLow", "ciHigh", "z"};
    py::dict sim;
    sim["kept"] = Codes(&c.mKept);
    sim["run"] = Ints(&c.mRun);
    sim["flow"] = Ints(&c.mFlow);
    sim["packets"] = Ints(&c.mPackets);
    sim["samples"] = Ints(&c.mSamples);
    sim["quantity"] = Codes(&c.mQuantity);
    for (int k = 0; k < 5; k++) sim[kEstimateFields[k]] = Reals(&c.mValues[k]);
    sim["agrees"] = Flags(&c.mAgrees);
    sim["compared"] = Flags(&c.mCompared);
    tables["sim"] = sim;
  } else {
    tables["sim"] = py::none();
  }

  // The summary as the JSON summary object reads: only an invocation that got through every run
  // has one.
  py::dict summary;
  if (c.closed) {
    const RunsSummary s = SummarizeRuns(c.runCF);
    summary["runs"] = s.runs;
    summary["flows"] = c.flows;
    summary["CF_mean"] = JsonNumber(s.mean);
    if (s.spread) {
      summary["CF_stddev"] = JsonNumber(s.stddev);
      py::list ci;
      ci.append(JsonNumber(s.ciLow));
      ci.append(JsonNumber(s.ciHigh));
      summary["CF_ci95"] = ci;
    } else {
      summary["CF_stddev"] = py::none();
      summary["CF_ci95"] = py::none();
    }
    for (const auto& [key, r] :
         {std::pair<const char*, int>{"lowest", s.lowest}, {"highest", s.highest}}) {
      if (r < 0) {
        summary[key] = py::none();
        continue;
      }
      py::dict extreme;
      extreme["run"] = r;
      extreme["CF"] = JsonNumber(c.runCF[r]);
      summary[key] = extreme;
    }
  }
  tables["summary"] = summary;
  tables["options"] = py::bytes(c.options);
  py::list kept, figures;
  for (KeptRun k : {KEPT_NONE, KEPT_LOWEST, KEPT_HIGHEST})
    kept.append(KeptName(k) != nullptr ? py::object(py::str(KeptName(k))) : py::object(py::none()));
  for (const SensFigure& f : kSensFigures) figures.append(f.name);
  tables["kept_names"] = kept;
  tables["figure_names"] = figures;
  return tables;
}
