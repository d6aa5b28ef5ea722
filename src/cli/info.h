// The info and integrity commands: what a file is (container layout, codec,
// trailer, the schema of a queryable container) and whether it still
// restores to the bytes its trailer records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/sink.h"

namespace vq9 {

// What the header and the tail of a file say, read without loading the file.
struct ContainerProbe {
  uint64_t size = 0;            // the whole file, trailer included
  std::optional<Bytes> digest;  // the recorded SHA-256, when a trailer is present
  Bytes head;                   // the first 4 bytes of the core (fewer when it is shorter)
  int codec_id = -1;            // byte 4 of the core, -1 when the core has none
};
// File errors pass through as FileError.
ContainerProbe probe_container(const std::string& path);

// The schema map of a queryable container ("kind", "rows", "structured",
// "columns", "row_groups", "row_group", "coltypes"), or an error.
using SchemaReader = std::function<nlohmann::ordered_json(const std::string& path)>;

// `vq9 info`: the labelled lines on `sink`; returns the exit status. A file
// that is not a container gets the note "<path>: not an VQ-9 file" and
// the status of kCorrupt.
int cli_info(const std::string& path, const SchemaReader& schema_reader, Sink& sink);

// `vq9 integrity`: restores the container into a private temporary folder,
// hashes what came out and compares it with the trailer, reporting on
// `sink`. Returns the status of kOk on success, of kNoTrailer without trailer,
// of kCorrupt when undecodable, of kRefused when different. Nothing restored survives
// the call.
int cli_integrity(const std::string& path, Sink& sink);

}  // namespace vq9
