#include "report/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CF/CF.h"
#include "args.h"
#include "evaluation/run_tables.h"
#include "evaluation/evaluation.h"
#include "CF/link_table.h"
#include "failure.h"
#include "parallel.h"
#include "io/output_file.h"
#include "report/number_text.h"

namespace {

// Where the text report goes: standard output, or nowhere while the JSON results take its place
// (the output file is written all the same).
bool textReport = true;
FILE* nullSink = nullptr;

FILE* Text() {
  if (textReport) return stdout;
  if (nullSink == nullptr) nullSink = fopen("/dev/null", "w");
  return nullSink;
}

// The output file of -o, rewritten whole by every report and renamed into place once complete,
// so that it holds the last complete report. A file that could not be opened or written is
// reported once; the later reports go on without it.
OutputFile outputFile;
bool outputFileFailed = false;

OutputFile* OpenOutputFile() {
  if (args.outputFilename[0] == '\0' || outputFileFailed) return nullptr;
  if (!outputFile.Open(args.outputFilename, false)) {
    outputFileFailed = true;
    return nullptr;
  }
  return &outputFile;
}

void CloseOutputFile(OutputFile* _file) {
  if (_file != nullptr && !_file->Commit()) outputFileFailed = true;
}

char* Put(char* _dst, const char* _text, size_t _length) {
  memcpy(_dst, _text, _length);
  return _dst + _length;
}

// "[Flow %d]: CF%d=%lf PEP%d=%lf" _beforePACK "PACK%d=%lf".
void AppendFlowLine(std::string* _out, int _i, double _CF, double _PEP, const char* _beforePACK,
                    double _PACK) {
  char buf[3 * kFixedMax + 128];
  char index[16];
  const size_t il = std::to_chars(index, index + sizeof(index), _i).ptr - index;
  char* q = Put(buf, "[Flow ", 6);
  q = Put(q, index, il);
  q = Put(q, "]: CF", 5);
  q = Put(q, index, il);
  q = Put(q, "=", 1);
  q = WriteFixed(q, _CF, 6);
  q = Put(q, " PEP", 4);
  q = Put(q, index, il);
  q = Put(q, "=", 1);
  q = WriteFixed(q, _PEP, 6);
  q = Put(q, _beforePACK, strlen(_beforePACK));
  q = Put(q, "PACK", 4);
  q = Put(q, index, il);
  q = Put(q, "=", 1);
  q = WriteFixed(q, _PACK, 6);
  _out->append(buf, q - buf);
}

// Path nodes of a run below which its lines are formatted on the calling thread alone: a few
// microseconds of formatting would otherwise wait for the other threads to wake.
const int kParallelReportNodes = 1000;

// Bytes of report text formed per thread before they are written: the lines of a run are formed
// and written batch by batch, each batch of flows about this much text per formatting thread, so
// that the buffers are reused from batch to batch instead of holding the whole report (fresh
// memory costs a page fault per page), while each batch still gives every thread a share.
const size_t kReportBatchBytes = size_t{64} << 10;

// The text that the line of a flow of _flowLen path nodes takes at most, as reserved for it.
size_t FlowLineBytes(int _flowLen) { return 96 + 96 * static_cast<size_t>(std::max(_flowLen, 0)); }

// One line per flow: the per-flow line, one tuple per path node; the weights go to the file.
// The lines of a run of many path nodes are formatted on the threads that -j asks for; all are
// written in flow order.
void PrintFlows(OutputFile* _file, const char* _beforePACK, const RunTables& _t) {
  // Nothing to write while JSON takes standard output and no output file is named.
  if (!textReport && _file == nullptr) return;
  const int numFlows = _t.numFlows;
  const Flow* flows = _t.flows;
  long pathNodes = 0;
  for (int i = 0; i < numFlows; i++) pathNodes += std::max(flows[i].flowLen, 0);
  const int threads = pathNodes < kParallelReportNodes ? 1 : RequestedThreads(args.threads);
  // The buffers of one batch, kept from batch to batch (and from run to run).
  static std::vector<std::string> text, weights;
  const size_t batchBytes = kReportBatchBytes * static_cast<size_t>(threads);
  for (int first = 0; first < numFlows;) {
    int end = first + 1;
    for (size_t bytes = FlowLineBytes(flows[first].flowLen);
         end < numFlows && (bytes += FlowLineBytes(flows[end].flowLen)) <= batchBytes;)
      end++;
    if (static_cast<int>(text.size()) < end - first) {
      text.resize(static_cast<size_t>(end - first));
      weights.resize(static_cast<size_t>(end - first));
    }
    ParallelFor(end - first, threads, [&](int _k, int) {
      const int i = first + _k;
      std::string& t = text[static_cast<size_t>(_k)];
      std::string& w = weights[static_cast<size_t>(_k)];
      t.clear();
      w.clear();
      t.reserve(FlowLineBytes(flows[i].flowLen));
      AppendFlowLine(&t, i, _t.CFi[i], _t.PEPi[i], _beforePACK, _t.PACKi[i]);
      HopTupleMemo memo;
      for (int j = 0; j < flows[i].flowLen; j++) {
        const Nodeflow* e = AppendHopTuple(&t, _t.grid, flows[i], i, j, &memo);
        if (_file) {
          AppendFixed(&w, e ? e->weight : 0.0, 6);
          w += '\t';
        }
      }
      t += '\n';
      w += '\n';
    });
    for (int k = 0; k < end - first; k++) {
      fputs(text[static_cast<size_t>(k)].c_str(), Text());
      if (_file) _file->Write(weights[static_cast<size_t>(k)]);
    }
    first = end;
  }
}

// "Run %d", then "%s = %lf", "stddev(%s) = %lf", "MAX(%s) = %lf" and "MIN(%s) = %lf" of _name,
// one line each, in the text report only: nothing is formed while the report is not shown.
void PrintRunHeading(const char* _name, const RunTables& _t) {
  if (!textReport) return;
  std::string text = "Run " + std::to_string(_t.run) + "\n";
  const std::pair<const char*, double> lines[] = {
      {"", _t.CF}, {"stddev(", _t.CF_stddev}, {"MAX(", _t.CF_max}, {"MIN(", _t.CF_min}};
  for (const auto& [before, value] : lines) {
    text += before;
    text += _name;
    text += before[0] != '\0' ? ") = " : " = ";
    AppendFixed(&text, value, 6);
    text += '\n';
  }
  fputs(text.c_str(), Text());
}

}  // namespace

void SetTextReport(bool _on) { textReport = _on; }

namespace {

// "%x" of _v at _dst; returns the end. A grid coordinate (below 256) takes one or two digits
// from a table, anything else the library's conversion.
char* PutHex(char* _dst, unsigned _v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (_v < 16) {
    *_dst = kDigits[_v];
    return _dst + 1;
  }
  if (_v < 256) {
    _dst[0] = kDigits[_v >> 4];
    _dst[1] = kDigits[_v & 15];
    return _dst + 2;
  }
  return std::to_chars(_dst, _dst + 8, _v, 16).ptr;
}

}  // namespace

const Nodeflow* AppendHopTuple(std::string* _out, const Node (*_grid)[kGridSize], const Flow& _flow,
                               int _i, int _j, HopTupleMemo* _memo) {
  int id = _flow.nodes[_j];
  int x = NodeX(id), y = NodeY(id);
  const Nodeflow* e = FirstEntry(_grid[x][y], _i);
  static const Nodeflow none{};
  const Nodeflow& v = e ? *e : none;
  // " (%x, %x, %.4lf->%.4lf, %.4lf->%.4lf, %lf, %lf, %lf)", assembled piece by piece in one
  // buffer and appended at once.
  char buf[7 * kFixedMax + 64];
  char* q = Put(buf, " (", 2);
  q = PutHex(q, static_cast<unsigned>(x));
  q = Put(q, ", ", 2);
  q = PutHex(q, static_cast<unsigned>(y));
  q = Put(q, ", ", 2);
  const uint64_t data = RateBits(v.per_data), nack = RateBits(v.per_nack),
                 mack = RateBits(v.per_MAC_ack), raw = RateBits(v.rawWeight);
  if (_memo && _memo->rates && _memo->per_data == data && _memo->per_nack == nack &&
      _memo->per_MAC_ack == mack) {
    q = Put(q, _memo->ratesText, _memo->ratesLength);
  } else {
    char* const from = q;
    q = WriteFixed(q, v.per_data, 4);
    q = Put(q, "->", 2);
    q = WriteFixed(q, LinkPE(v.per_data, v.per_MAC_ack, args.rtx), 4);
    q = Put(q, ", ", 2);
    q = WriteFixed(q, v.per_nack, 4);
    q = Put(q, "->", 2);
    q = WriteFixed(q, LinkPE(v.per_nack, v.per_MAC_ack, args.rtx), 4);
    q = Put(q, ", ", 2);
    if (_memo) {
      // Kept only where it fits; a longer text (a rate far beyond 1) is formed every time.
      _memo->rates = q - from <= static_cast<long>(sizeof(_memo->ratesText));
      if (_memo->rates) {
        _memo->per_data = data;
        _memo->per_nack = nack;
        _memo->per_MAC_ack = mack;
        _memo->ratesLength = static_cast<unsigned char>(q - from);
        memcpy(_memo->ratesText, from, static_cast<size_t>(q - from));
      }
    }
  }
  if (_memo && _memo->raw && _memo->rawWeight == raw) {
    q = Put(q, _memo->rawText, _memo->rawLength);
  } else {
    char* const from = q;
    q = WriteFixed(q, v.rawWeight, 6);
    q = Put(q, ", ", 2);
    if (_memo) {
      _memo->raw = q - from <= static_cast<long>(sizeof(_memo->rawText));
      if (_memo->raw) {
        _memo->rawWeight = raw;
        _memo->rawLength = static_cast<unsigned char>(q - from);
        memcpy(_memo->rawText, from, static_cast<size_t>(q - from));
      }
    }
  }
  q = WriteFixed(q, v.weight, 6);
  q = Put(q, ", ", 2);
  q = WriteFixed(q, v.P, 6);
  q = Put(q, ")", 1);
  _out->append(buf, q - buf);
  return e;
}

void PrintOutput(const RunTables& _t) {
  OutputFile* file = OpenOutputFile();
  PrintRunHeading("CF", _t);
  PrintFlows(file, " ", _t);
  if (textReport) fputc('\n', Text());
  if (file) {
    // The node cost matrix: row x, column y.
    double cost[kGridSize][kGridSize];
    NodeCosts(_t, cost);
    std::string matrix = "\n\n";
    for (int c = 0; c < kGridSize; c++) matrix += "\t" + std::to_string(c);
    matrix += '\n';
    for (int r = 0; r < kGridSize; r++) {
      matrix += std::to_string(r);
      for (int c = 0; c < kGridSize; c++) {
        matrix += '\t';
        AppendFixed(&matrix, cost[r][c], 6);
      }
      matrix += '\n';
    }
    file->Write(matrix);
    CloseOutputFile(file);
  }
}

namespace {

// One block of the extremes report: the kept run's heading and statistics under _name ("MinCF",
// "MaxCF"), its flows with two blanks before "PACK", and a closing blank line in both outputs.
void PrintExtremeBlock(OutputFile* _file, const char* _name, const RunTables& _t) {
  PrintRunHeading(_name, _t);
  PrintFlows(_file, "  ", _t);
  if (textReport) fputc('\n', Text());
  if (_file) _file->Write("\n", 1);
}

}  // namespace

void PrintMinOnly(const RunTables& _lowest, const RunTables& _highest) {
  OutputFile* file = OpenOutputFile();
  PrintExtremeBlock(file, "MinCF", _lowest);
  PrintExtremeBlock(file, "MaxCF", _highest);
  CloseOutputFile(file);
}

void ResetOutputFile() {
  outputFile.Abort();
  outputFileFailed = false;
}
