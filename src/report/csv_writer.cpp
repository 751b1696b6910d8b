// The CSV results of -csv: with -csvprov 1 a comment line of the provenance, a header row, then
// one row per flow of every run (in minimum-only mode too: the rows are the runs' figures, not the
// kept runs').
#include <charconv>
#include <string>

#include "args.h"
#include "io/output_file.h"
#include "report/number_text.h"
#include "report/provenance.h"
#include "report/results.h"
#include "report/results_writer.h"

namespace {

const char kCsvHeader[] = "run,flow,sender_x,sender_y,receiver_x,receiver_y,hops,W,M,CF,PEP,PACK\n";

class CsvWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return "-csv"; }

  void Open() override {
    if (FileName()[0] == '\0') return;
    if (FILE* stream = ResultStream(Option()))
      file_.Borrow(stream, FileName());
    else
      file_.Open(FileName(), true);
    // The provenance names the flow file's digest, known once it has been read: its line and
    // the header then wait for the first row. A harness that keeps the results in memory (a
    // sweep, which writes its own) takes the provenance apart from them.
    headerDue_ = CsvShowsProvenance() && ResultStream(Option()) == nullptr;
    if (!headerDue_) file_.Write(kCsvHeader);
  }

  bool ShowsSensitivities(int, KeptRun) const override { return false; }

  void Run(const RunRecord& _r) override {
    if (!file_.IsOpen()) return;
    WriteHeader();
    const RunTables& t = _r.tables;
    // The run's rows, formed in one kept buffer and written at once.
    rows_.clear();
    for (int i = 0; i < t.numFlows; i++) {
      const Flow& f = t.flows[i];
      // Nine integers and three numbers with their commas.
      char buf[9 * 12 + 3 * (kShortestMax + 1) + 1];
      char* q = buf;
      for (long v :
           {static_cast<long>(t.run), static_cast<long>(i), static_cast<long>(NodeX(f.sender)),
            static_cast<long>(NodeY(f.sender)), static_cast<long>(NodeX(f.receiver)),
            static_cast<long>(NodeY(f.receiver)), static_cast<long>(PathHops(f)),
            static_cast<long>(f.W), static_cast<long>(f.M)}) {
        q = std::to_chars(q, q + 12, v).ptr;
        *q++ = ',';
      }
      q = WriteShortest(q, t.CFi[i]);
      *q++ = ',';
      q = WriteShortest(q, t.PEPi[i]);
      *q++ = ',';
      q = WriteShortest(q, t.PACKi[i]);
      *q++ = '\n';
      rows_.append(buf, static_cast<size_t>(q - buf));
    }
    file_.Write(rows_);
  }

  void Extremes(const RunRecord&, const RunRecord&) override {}

  void Close() override {
    if (!file_.IsOpen()) return;
    WriteHeader();
    file_.Commit();
  }

  void Abort() override { file_.Abort(); }

 private:
  void WriteHeader() {
    if (!headerDue_) return;
    headerDue_ = false;
    file_.Write(ProvenanceCsvLine(InvocationProvenance()) + kCsvHeader);
  }

  OutputFile file_;
  std::string rows_;
  bool headerDue_ = false;
};

}  // namespace

const char* CsvHeader() { return kCsvHeader; }

std::unique_ptr<ResultsWriter> MakeCsvWriter() { return std::make_unique<CsvWriter>(); }
