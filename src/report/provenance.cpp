/*
 * Gathers the build's constants, args, the input hashes, the host and the start time into one
 * record, and turns that record into a single JSON line and back. StartProvenance has to run
 * first, because BaseProvenance formats the time it stored; InvocationProvenance then adds the
 * input files to that base. ProvenanceJson and ReadProvenance must agree on the keys and on which
 * of them may be absent, so a change to one needs the same change in the other.
 */
#include "report/provenance.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "args.h"
#include "cache/p_table.h"
#include "network/network.h"
#include "velmora_build_info.h"  // generated at build time by cmake/build_info.cmake

namespace {

using Json = nlohmann::ordered_json;

// The start, taken at once; its text and the host's name are formed when a provenance is, so
// that an invocation without one asks for neither.
time_t started = 0;

// The indent of -1 keeps the object on one line. Bytes that are not valid UTF-8, as a file name
// may hold, become the replacement character instead of making dump throw, so such a name does not
// read back byte for byte.
std::string Dump(const Json& _j) { return _j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof(host)) != 0) host[0] = '\0';
  // A name cut to fit may come back without its terminator, so the last byte is set in every case.
  host[HOST_NAME_MAX] = '\0';
  return host;
}

// _t in UTC as ISO 8601 to the second, 2027-01-01T06:15:24Z.
std::string UtcText(time_t _t) {
  struct tm utc;
  if (gmtime_r(&_t, &utc) == nullptr) return "";
  char text[80];  // room for any int fields, so that nothing is cut
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace

void StartProvenance() { started = time(nullptr); }

Provenance BaseProvenance() {
  Provenance p;
  p.version = VELMORA_BUILD_VERSION;
  p.commit = VELMORA_COMMIT;
  p.modified = VELMORA_TREE_MODIFIED != 0;
  p.evaluation = args.reference != 0 ? "literal" : "fast";
  p.host = HostName();
  p.started = UtcText(started);
  return p;
}

Provenance InvocationProvenance() {
  Provenance p = BaseProvenance();
  // With an empty hash the list stays empty and is written as [].
  if (!FlowFileSha256().empty()) p.flowFiles.push_back({args.inputFilename, FlowFileSha256()});
  if (PTableGiven()) p.pTable = {args.pTableFilename, PTableSha256()};
  return p;
}

std::string ProvenanceJson(const Provenance& _p) {
  Json j;
  j["type"] = "provenance";
  j["program"] = "velmora";
  j["version"] = _p.version;
  if (!_p.commit.empty()) {
    j["commit"] = _p.commit;
    j["modified"] = _p.modified;
  }
  j["evaluation"] = _p.evaluation;
  // Made an array explicitly: a default Json without elements would be written as null.
  Json files = Json::array();
  for (const Provenance::File& f : _p.flowFiles)
    files.push_back({{"name", f.name}, {"sha256", f.sha256}});
  j["flow_files"] = files;
  if (!_p.pTable.name.empty()) j["P_table"] = {{"name", _p.pTable.name}, {"sha256", _p.pTable.sha256}};
  if (!_p.points.name.empty()) {
    j["points_file"] = {{"name", _p.points.name}, {"sha256", _p.points.sha256}};
    j["command"] = _p.command;
  }
  j["host"] = _p.host;
  j["started"] = _p.started;
  return Dump(j);
}

bool ReadProvenance(const std::string& _line, Provenance* _p) {
  // With exceptions off, malformed text gives a discarded value, which is_object() turns down.
  const Json j = Json::parse(_line, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "provenance") return false;
  try {
    // Filled apart from *_p, so that a missing key or a wrong type halfway through leaves the
    // caller's record as it was.
    Provenance p;
    p.version = j.at("version").get<std::string>();
    if (j.contains("commit")) {
      p.commit = j.at("commit").get<std::string>();
      p.modified = j.at("modified").get<bool>();
    }
    p.evaluation = j.at("evaluation").get<std::string>();
    for (const Json& f : j.at("flow_files"))
      p.flowFiles.push_back({f.at("name").get<std::string>(), f.at("sha256").get<std::string>()});
    // The key is tested first because operator[] on a const object must not be given an absent
    // one.
    if (j.contains("P_table"))
      p.pTable = {j["P_table"].at("name").get<std::string>(),
                  j["P_table"].at("sha256").get<std::string>()};
    if (j.contains("points_file")) {
      p.points = {j["points_file"].at("name").get<std::string>(),
                  j["points_file"].at("sha256").get<std::string>()};
      p.command = j.at("command").get<std::vector<std::string>>();
    }
    p.host = j.at("host").get<std::string>();
    p.started = j.at("started").get<std::string>();
    *_p = std::move(p);
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}

// ReadProvenance takes the bare object, so a reader of the CSV has to strip the "# " first.
std::string ProvenanceCsvLine(const Provenance& _p) { return "# " + ProvenanceJson(_p) + "\n"; }

bool CsvShowsProvenance() { return args.csvProvenance != 0; }

bool ResultsRecordProvenance() {
  return args.jsonFilename[0] != '\0' || args.svgFilename[0] != '\0' ||
         (args.csvFilename[0] != '\0' && CsvShowsProvenance());
}
