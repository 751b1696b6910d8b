// The SVG picture of -svg: the last run, or in minimum-only mode the lowest-cost run, coloured by
// the node costs (with -sens 1, by the marginal value of caching). The picture is drawn while the
// run's tables are handed to the writer and written when the files are closed.
#include <string>

#include "args.h"
#include "io/output_file.h"
#include "report/provenance.h"
#include "report/results_writer.h"
#include "report/svg.h"

namespace {

class SvgWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return "-svg"; }

  // The picture is drawn at the end, but its file is opened now, so that a name that cannot be
  // written is reported before the runs.
  void Open() override {
    picture_.clear();
    if (FileName()[0] != '\0') file_.Open(FileName(), true);
  }

  // With -sens 1 the picture shows the marginal value of caching of the run it shows.
  bool ShowsSensitivities(int _run, KeptRun _kept) const override { return Shows(_run, _kept); }

  // The picture shows the last run; it is drawn while the record's tables are still those of
  // that run, and written when the files are closed.
  void Run(const RunRecord& _r) override {
    if (Shows(_r.tables.run, KEPT_NONE)) Draw(_r, "last run");
  }

  void Extremes(const RunRecord& _lowest, const RunRecord&) override {
    if (Shows(_lowest.tables.run, KEPT_LOWEST)) Draw(_lowest, "lowest-cost run");
  }

  void Close() override {
    if (!file_.IsOpen()) return;
    WithProvenance(&picture_);
    file_.Write(picture_);
    file_.Commit();
  }

  void Abort() override {
    file_.Abort();
    picture_.clear();
  }

 private:
  // Whether the picture is of run _run recorded as _kept: the last run, or in minimum-only mode
  // the lowest-cost run.
  bool Shows(int _run, KeptRun _kept) const {
    if (!file_.IsOpen()) return false;
    if (args.outminonly != 0) return _kept == KEPT_LOWEST;
    return _kept == KEPT_NONE && _run == args.numRuns - 1;
  }

  // The provenance as the picture's metadata, on its own line after the title and the
  // description: the JSON object, its text escaped for XML.
  static void WithProvenance(std::string* _picture) {
    const size_t at = _picture->find("</desc>\n");
    if (at == std::string::npos) return;
    const std::string text = SvgMetadata(ProvenanceJson(InvocationProvenance()));
    _picture->insert(at + 8, text);
  }

  void Draw(const RunRecord& _r, const char* _which) {
    picture_ = _r.sens != nullptr ? SensitivityPicture(_r.tables, _r.sens->node, _which)
                                  : GridPicture(_r.tables, _which);
  }

  OutputFile file_;
  std::string picture_;
};

}  // namespace

std::unique_ptr<ResultsWriter> MakeSvgWriter() { return std::make_unique<SvgWriter>(); }
