// The sensitivities CSV of -senscsv (with -sens 1): one row per flow, path position 1..hops and
// input of every run's derivatives (in minimum-only mode, of the two kept runs).
#include "args.h"
#include "check.h"
#include "io/output_file.h"
#include "report/results.h"
#include "report/results_writer.h"

namespace {

class SensCsvWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return "-senscsv"; }

  void Open() override {
    if (FileName()[0] == '\0') return;
    file_.Open(FileName(), true);
    file_.Write("run,kept,flow,position,x,y,input,CF,PEP,PACK\n");
  }

  bool ShowsSensitivities(int, KeptRun _kept) const override {
    return file_.IsOpen() && (_kept != KEPT_NONE || args.outminonly == 0);
  }

  void Run(const RunRecord& _r) override {
    if (file_.IsOpen() && args.outminonly == 0) WriteRows(_r);
  }

  void Extremes(const RunRecord& _lowest, const RunRecord& _highest) override {
    if (!file_.IsOpen()) return;
    WriteRows(_lowest);
    WriteRows(_highest);
  }

  void Close() override {
    if (file_.IsOpen()) file_.Commit();
  }

  void Abort() override { file_.Abort(); }

 private:
  // _r.kept names the kept run in minimum-only mode (the column is empty otherwise).
  void WriteRows(const RunRecord& _r) {
    VELMORA_ASSERT(_r.sens != nullptr);
    const RunTables& t = _r.tables;
    const char* kept = _r.kept == KEPT_NONE ? "" : KeptName(_r.kept);
    for (int i = 0; i < t.numFlows; i++) {
      const FlowSensitivity& f = _r.sens->flows[i];
      for (int h = 1; h < static_cast<int>(f.CF.size()); h++) {
        const int id = t.flows[i].nodes[h];
        for (int x = 0; x < SENS_INPUTS; x++)
          file_.Print("%d,%s,%d,%d,%d,%d,%s,%s,%s,%s\n", t.run, kept, i, h, NodeX(id), NodeY(id),
                      kSensInputNames[x], ShortestNumber(f.CF[h][x]).c_str(),
                      ShortestNumber(f.PEP[h][x]).c_str(), ShortestNumber(f.PACK[h][x]).c_str());
      }
    }
  }

  OutputFile file_;
};

}  // namespace

std::unique_ptr<ResultsWriter> MakeSensCsvWriter() { return std::make_unique<SensCsvWriter>(); }
