/*
 * Describes a container from its first and last bytes, and checks its recorded digest by restoring
 * it. Both commands begin with probe_container, which reads the head and the possible trailer
 * without decoding anything. cli_info prints those findings and, for codecs that can be queried in
 * place, a schema obtained from the reader it is given. cli_integrity needs the trailer's digest,
 * decompresses into a temporary folder and compares the hash of the result. Its statuses keep a
 * missing trailer, undecodable data and a digest mismatch apart.
 */
#include "cli/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"

namespace vq9 {

namespace {

using Json = nlohmann::ordered_json;

// Repeats pread until n bytes have arrived, because one call may return fewer, and retries when a
// signal interrupts it. At the end of the file the result is shorter than n, so callers must check
// its size.
Bytes pread_exact(int fd, uint64_t offset, size_t n, const std::string& path) {
  Bytes out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// A schema value by key; a missing key fails like a lookup.
const Json& key(const Json& schema, const char* name) {
  // Checked first because operator[] on a const JSON object requires the key to exist. The
  // returned reference points into schema, which must stay alive while it is used.
  if (!schema.is_object() || !schema.contains(name)) throw KindError("KeyError", repr_str(name));
  return schema[name];
}

// Strings are returned without quotes, unlike the fallback for other JSON values.
std::string plain(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return repr_json(v);
}

std::string grouped(const Json& v) {
  if (v.is_number_integer()) return with_thousands(v.get<int64_t>());
  return plain(v);
}

// A schema failure becomes an output line, not an error, so cli_info still returns success. Lines
// sent before the failure stay in the output, which can therefore show the first "queryable" line
// followed by the failure line.
void print_schema(const std::string& path, const SchemaReader& reader, Sink& out) {
  try {
    if (!reader) throw KindError("ModuleNotFoundError", "the queryable reader is not part of this build", ErrorCode::kUnavailable);
    Json schema = reader(path);
    out.line("queryable   : yes (" + plain(key(schema, "kind")) + ")");
    const Json& rows = key(schema, "rows");
    // Without a separate "structured" count, the row count is shown in both places.
    const Json& structured = schema.is_object() && schema.contains("structured") ? schema["structured"] : rows;
    out.line("rows        : " + grouped(rows) + "  (structured " + grouped(structured) + ")");
    out.line("columns     : " + plain(key(schema, "columns")) + "   row-groups: " + plain(key(schema, "row_groups")) +
             " (size " + plain(key(schema, "row_group")) + ")");
    const Json& types = key(schema, "coltypes");
    // Built completely before it is sent, so a bad entry leaves no half-printed list. Types "int"
    // and "str" give "c0:int, c1:str".
    std::string line = "coltypes    : ";
    if (!types.is_array()) throw KindError("TypeError", "coltypes is not a list");
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) line += ", ";
      line += "c" + std::to_string(i) + ":" + plain(types[i]);
    }
    out.line(line);
  } catch (const std::exception& e) {
    out.line("queryable   : yes, but schema read failed (" + error_kind_name(e) + ": " + e.what() + ")");
  }
}

}  // namespace

ContainerProbe probe_container(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path);
  // Closes the descriptor on return and on each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno, path);
  // Opening a directory read-only succeeds on POSIX systems, so it has to be rejected here
  // explicitly.
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);

  ContainerProbe p;
  p.size = static_cast<uint64_t>(st.st_size);
  uint64_t core_len = p.size;
  // Guards the unsigned subtraction below, which would wrap for a file shorter than the trailer.
  if (p.size >= INTEG_LEN) {
    Bytes tail = pread_exact(fd, p.size - INTEG_LEN, INTEG_LEN, path);
    // The trailer is a 32-byte digest followed by the magic. Only when the magic matches are those
    // bytes taken off the core length; otherwise they count as ordinary content.
    if (tail.size() == INTEG_LEN && BytesView(tail).substr(32) == INTEG_MAGIC) {
      p.digest = tail.substr(0, 32);
      core_len = p.size - INTEG_LEN;
    }
  }
  // Limited to the core, so trailer bytes are never mistaken for the header: a 3-byte core gives a
  // 3-byte head and no codec id.
  Bytes head = pread_exact(fd, 0, static_cast<size_t>(std::min<uint64_t>(core_len, 5)), path);
  p.head = head.substr(0, std::min<size_t>(head.size(), 4));
  // The cast keeps ids from 128 up positive. That matters because cli_info treats a negative id as
  // absent.
  if (head.size() > 4) p.codec_id = static_cast<unsigned char>(head[4]);
  return p;
}

int cli_info(const std::string& path, const SchemaReader& schema_reader, Sink& sink) {
  ContainerProbe p = probe_container(path);
  const bool framed = p.head == MAGIC_STREAM;
  if (p.head != MAGIC && !framed) {
    sink.note(path + ": not an VQ-9 file");
    return exit_status(ErrorCode::kCorrupt);
  }
  // An id without a known name is still shown, as "id200" for 200, so files with an unknown codec
  // can be described.
  std::optional<std::string> name = p.codec_id >= 0 ? id_domain(p.codec_id) : std::nullopt;
  std::string codec = name ? *name : "id" + std::to_string(p.codec_id);
  sink.line("file        : " + path + "  (" + with_thousands(static_cast<int64_t>(p.size)) + " bytes)");
  sink.line(std::string("format      : ") + (framed ? "framed/streaming" : "container"));
  sink.line("codec       : " + codec + " (" + std::to_string(p.codec_id) + ")");
  sink.line(std::string("integrity   : ") + (p.digest ? "SHA-256 trailer present" : "none"));
  const CodecDescriptor* descriptor = p.codec_id >= 0 ? find_codec(p.codec_id) : nullptr;
  if (descriptor && descriptor->in_place)
    print_schema(path, schema_reader, sink);
  else
    sink.line("queryable   : no (decompress to reconstruct the original)");
  sink.flush();
  return exit_status(ErrorCode::kOk);
}

int cli_integrity(const std::string& path, Sink& sink) {
  ContainerProbe p = probe_container(path);
  if (!p.digest) {
    sink.line(path + ": no integrity trailer (cannot verify)");
    sink.flush();
    return exit_status(ErrorCode::kNoTrailer);
  }
  // Declared outside the block so that the digest outlives the temporary folder, which is gone
  // before the comparison.
  Bytes computed;
  {
    // A private folder (0700) holds the restored bytes; it and everything in
    // it are removed on every way out of this block.
    TempDir dir("vq9-integrity-");
    const std::string restored = (dir.path() / "restored").string();
    try {
      decompress(path, restored, sink);
      Sha256 h;
      // The whole restored file is held in memory for hashing, so memory use grows with the
      // original size, not the container's.
      Bytes data = read_file(restored);
      h.update(data);
      computed = h.digest();
    } catch (const std::exception& e) {
      std::string kind = error_kind_name(e);
      // These kinds of error count as a failed check of the container. Anything else is rethrown
      // with its original type and ends the command as an exception.
      bool listed = is_malformed_input_kind(kind) || dynamic_cast<const FileError*>(&e) ||
                    dynamic_cast<const std::filesystem::filesystem_error*>(&e) || kind == "EOFError";
      if (!listed) throw;
      sink.note(path + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" + kind + ")");
      return exit_status(ErrorCode::kCorrupt);
    }
  }
  // Reached only after successful decoding, so a difference here gets its own status, apart from
  // the one for undecodable data. The comparison is on raw digest bytes, not hex text.
  if (computed != *p.digest) {
    sink.note(path + ": INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest");
    return exit_status(ErrorCode::kRefused);
  }
  // Shows the first 8 digest bytes, which is 16 hex digits, although all of them were compared.
  sink.line(path + ": integrity OK  (sha256 " + to_hex(BytesView(computed).substr(0, 8)) + "\u2026, byte-for-byte)");
  sink.flush();
  return exit_status(ErrorCode::kOk);
}

}  // namespace vq9
