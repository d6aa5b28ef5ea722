/*
 * Turns JSON-RPC lines into runs of the vq9 program. serve parses a line and passes it to handle,
 * which answers protocol methods itself and checks a tools/call against the schema from tool_list
 * before it calls a tool method. That method sends its paths through confine, then run_child
 * starts the program and joins its two streams into one text. Refused paths come back as plain
 * text starting with "error:", while exceptions become results with isError true. The members do
 * not change after construction, so several threads can be inside handle at once; serve guards its
 * output stream with a mutex.
 */
#include "servers/toolport/toolport.h"

#include <sys/stat.h>

#include <filesystem>
#include <semaphore>
#include <thread>

#include "common/display.h"
#include "table/child.h"

namespace toolport {

namespace fs = std::filesystem;

namespace {

constexpr const char* JSONRPC = "2.0";
// Protocol revisions this server speaks, newest first: a client's choice
// among them is answered with itself, any other with the newest.
const char* const PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when `p` is `root` or lies below it (both canonical).
bool inside(const fs::path& p, const fs::path& root) {
  // Whole components are compared, not characters: "/data-old" is not inside "/data", though it
  // starts with the same text. For "/data/a" the components "/" and "data" match, the root runs
  // out and the answer is true.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the trailing "" of a root ending in "/"
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// A property left out of a tool's required list must be given a default here, because handle
// copies prop["default"] into the arguments when the client omits it.
Json schema_property(const char* title, const char* type, const Json* default_value = nullptr) {
  Json p = Json::object();
  if (default_value) p["default"] = *default_value;
  p["title"] = title;
  p["type"] = type;
  return p;
}

Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["properties"] = std::move(properties);
  schema["required"] = required;
  schema["title"] = std::string(name) + "Arguments";
  schema["type"] = "object";
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

Json answer(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = JSONRPC;
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_answer(const Json& id, int code, const std::string& message) {
  Json m = Json::object();
  m["jsonrpc"] = JSONRPC;
  m["id"] = id;
  m["error"] = Json{{"code", code}, {"message", message}};
  return m;
}

Json tool_result(const std::string& text, bool is_error) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", text}});
  Json r = Json::object();
  r["content"] = std::move(content);
  r["isError"] = is_error;
  return r;
}

}  // namespace

std::string join_output(const std::string& out, const std::string& err, int status) {
  std::string text = out;
  // The added line feed keeps the streams apart: "a" and "warn\n" give "a\nwarn". With an empty
  // `out` it would lead the text, and the trim below removes it.
  if (!trim(err).empty()) text += "\n" + err;
  text = trim(text);
  if (text.empty()) return "(exit " + std::to_string(status) + ", no output)";
  return text;
}

std::string default_output(const std::string& input) {
  const size_t slash = input.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  size_t first = name_at;
  while (first < input.size() && input[first] == '.') ++first;  // leading dots belong to the name
  const size_t dot = input.rfind('.');
  // The last dot counts only when it comes after the name's first character that is not a dot. In
  // "run.d/log" the dot is at 3 and the name starts at 6, so nothing is cut off and the result is
  // "run.d/log.vq9".
  if (dot == std::string::npos || dot <= first || dot < name_at) return input + ".vq9";
  return input.substr(0, dot) + ".vq9";
}

// The replace handler matters because a child may print bytes that are not UTF-8, on which the
// default strict handler throws. Line feeds inside strings are escaped, so an answer stays on one
// line.
std::string dump_message(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---------------------------------------------------------------------------

ToolServer::ToolServer(Settings settings) : settings_(std::move(settings)) {
  if (settings_.roots.empty()) throw std::invalid_argument("no allowed root folder given");
  for (const std::string& r : settings_.roots) {
    std::error_code ec;
    // Roots are stored with links resolved, since inside compares them with paths that confine has
    // resolved; a root kept as a link would not match the files below it.
    fs::path c = fs::canonical(r, ec);
    if (ec || !fs::is_directory(c, ec)) throw std::invalid_argument("allowed root is not a folder: " + r);
    roots_.push_back(c.string());
  }
}

std::optional<std::string> ToolServer::confine(const std::string& path) const {
  // A NUL would cut the path short at c_str(), so the file opened would differ from the path that
  // was checked.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::path(path);
  if (p.is_relative()) {
    // Relative paths must become absolute here: the child runs in settings_.workdir and would
    // resolve them from there.
    p = fs::current_path(ec) / p;
    if (ec) return std::nullopt;
  }
  // ".." and "." go first, by the text: a ".." after a missing folder would
  // otherwise be applied after links were resolved only up to that folder,
  // and could step back into a link that leads out. Then the links of the
  // part that exists are resolved; the tail that does not exist yet holds no
  // ".." any more. The child gets this resolved path, so it opens what was
  // checked.
  fs::path c = fs::weakly_canonical(p.lexically_normal(), ec);
  if (ec) return std::nullopt;
  for (const std::string& r : roots_)
    if (inside(c, fs::path(r))) return c.string();
  return std::nullopt;
}

std::string ToolServer::path_error(const char* what, const std::string& path) const {
  return std::string("error: ") + what + ": " + path;
}

RunResult ToolServer::run_child(const std::vector<std::string>& words) const {
  std::vector<std::string> argv{settings_.vq9};
  argv.insert(argv.end(), words.begin(), words.end());
  rowstack::ChildResult r = rowstack::run_child(argv, settings_.timeout, settings_.workdir);
  if (r.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(settings_.timeout).count();
    throw ToolFailure("vq9 did not finish within " + vq9::shortest_float(seconds) + " seconds and was stopped");
  }
  // The shell's convention for signals: a child ended by SIGKILL (9) gives 137.
  const int status = r.exit_status ? *r.exit_status : 128 + r.signal;
  return {join_output(r.out, r.err, status), status};
}

// Drops the status, so a vq9 that exits non-zero still yields an ordinary result, with its error
// output in the text.
std::string ToolServer::run(const std::vector<std::string>& words) const { return run_child(words).text; }

std::string ToolServer::vq9_compress(const std::string& input_path, const std::string& output_path,
                                     const std::string& domain, bool queryable) const {
  // Confinement comes before the file test, so a path outside the roots gets the same answer
  // whether or not it exists.
  const auto input = confine(input_path);
  if (!input) return path_error("path outside the allowed roots", input_path);
  if (!regular_file(*input)) return path_error("input not found", input_path);
  // The default sits beside the name the client used, not beside the file a link leads to, so it
  // is confined as well: an input link outside the roots may lead to a file inside them, yet its
  // default output is refused.
  const std::string out_text = output_path.empty() ? default_output(input_path) : output_path;
  const auto output = confine(out_text);
  if (!output) return path_error("path outside the allowed roots", out_text);
  // queryable wins over domain, which is then ignored. The domain is not checked here; vq9 gets it
  // as one word.
  const std::string word = queryable ? "qcolumnar" : domain;

  RunResult r = run_child({"compress", "--", word, *input, *output});
  std::string text = std::move(r.text);
  // Only a compression that succeeded names its output: after a failure a
  // file found there is an older one.
  std::error_code ec;
  if (r.status == 0 && regular_file(*output)) {
    const auto size = fs::file_size(*output, ec);
    if (!ec) text += "\noutput: " + out_text + " (" + vq9::with_thousands(static_cast<int64_t>(size)) + " bytes)";
  }
  return text;
}

std::string ToolServer::vq9_info(const std::string& vq9_path) const {
  const auto p = confine(vq9_path);
  if (!p) return path_error("path outside the allowed roots", vq9_path);
  if (!regular_file(*p)) return path_error("file not found", vq9_path);
  return run({"info", "--", *p});
}

std::string ToolServer::vq9_query(const std::string& vq9_path, const std::string& sql) const {
  const auto p = confine(vq9_path);
  if (!p) return path_error("path outside the allowed roots", vq9_path);
  if (!regular_file(*p)) return path_error("file not found", vq9_path);
  return run({"sql", "--", *p, sql});
}

std::string ToolServer::vq9_verify_integrity(const std::string& vq9_path) const {
  const auto p = confine(vq9_path);
  if (!p) return path_error("path outside the allowed roots", vq9_path);
  if (!regular_file(*p)) return path_error("file not found", vq9_path);
  return run({"integrity", "--", *p});
}

// ---------------------------------------------------------------------------

const Json& ToolServer::tool_list() {
  // Built on first use; C++ makes that initialization thread-safe, and afterwards parallel calls
  // only read it. handle points into the list, which works because the list is never changed.
  static const Json list = [] {
    const Json empty_text = "";
    const Json auto_text = "auto";
    const Json no = false;
    Json tools = Json::array();
    Json p = Json::object();
    p["input_path"] = schema_property("Input Path", "string");
    p["output_path"] = schema_property("Output Path", "string", &empty_text);
    p["domain"] = schema_property("Domain", "string", &auto_text);
    p["queryable"] = schema_property("Queryable", "boolean", &no);
    tools.push_back(tool("vq9_compress",
                         "Compress a file to VQ-9 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
                         "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in "
                         "place,\n    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the "
                         "lossless check.",
                         std::move(p), {"input_path"}));
    p = Json::object();
    p["vq9_path"] = schema_property("Vq9 Path", "string");
    tools.push_back(tool("vq9_info",
                         "Inspect an VQ-9 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
                         "    row-groups), and integrity-trailer status. Use this before querying.",
                         p, {"vq9_path"}));
    Json q = p;
    q["sql"] = schema_property("Sql", "string");
    tools.push_back(tool("vq9_query",
                         "Run a SQL-ish query over a queryable (qcolumnar) VQ-9 archive, reading only the blocks the\n"
                         "    query touches (zone-map pushdown). Example sql:\n"
                         "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
                         "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.",
                         std::move(q), {"vq9_path", "sql"}));
    tools.push_back(tool("vq9_verify_integrity",
                         "Verify an VQ-9 archive's embedded SHA-256 integrity trailer: decompress, recompute the "
                         "digest,\n    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is "
                         "untampered.",
                         std::move(p), {"vq9_path"}));
    return tools;
  }();
  return list;
}

std::optional<Json> ToolServer::handle(const Json& message) const {
  static const Json null_id;
  if (!message.is_object()) return error_answer(null_id, INVALID_REQUEST, "Invalid request");
  const bool has_id = message.contains("id");
  const Json id = has_id ? message["id"] : null_id;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) {
    // A client's answer to a request of ours: this server sends none.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_answer(id, INVALID_REQUEST, "Invalid request");
  }
  if (has_id && !(id.is_string() || id.is_number_integer()))
    return error_answer(null_id, INVALID_REQUEST, "Invalid request id");
  const std::string& method = method_it->get_ref<const std::string&>();
  // This also covers a tools/call without an id: it is dropped and no tool runs.
  if (!has_id) return std::nullopt;  // notifications need no answer

  const Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
  if (method == "initialize") {
    std::string version = PROTOCOL_VERSIONS[0];
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
      for (const char* v : PROTOCOL_VERSIONS)
        if (*it == v) version = v;
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", SERVER_NAME}, {"version", "0.2.3"}};
    return answer(id, std::move(result));
  }
  if (method == "ping") return answer(id, Json::object());
  if (method == "tools/list") return answer(id, Json{{"tools", tool_list()}});
  if (method != "tools/call") return error_answer(id, METHOD_NOT_FOUND, "Method not found: " + method);

  // tools/call: the arguments are checked against the tool's schema first.
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return error_answer(id, INVALID_PARAMS, "tool name missing");
  const std::string& name = name_it->get_ref<const std::string&>();
  const Json* def = nullptr;
  for (const Json& t : tool_list())
    if (t["name"] == name) def = &t;
  if (!def) return error_answer(id, INVALID_PARAMS, "Unknown tool: " + name);
  Json args = params.contains("arguments") ? params["arguments"] : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return error_answer(id, INVALID_PARAMS, "arguments must be an object");
  const Json& schema = (*def)["inputSchema"];
  for (const Json& req : schema["required"])
    if (!args.contains(req.get<std::string>()))
      return error_answer(id, INVALID_PARAMS, name + ": missing argument '" + req.get<std::string>() + "'");
  // Fills in what was omitted and checks the type of what was given. Keys the schema does not list
  // are ignored, and an explicit null for an optional argument is a type error, not a request for
  // the default.
  for (const auto& [key, prop] : schema["properties"].items()) {
    if (!args.contains(key)) {
      args[key] = prop["default"];
      continue;
    }
    const bool ok = prop["type"] == "boolean" ? args[key].is_boolean() : args[key].is_string();
    if (!ok)
      return error_answer(id, INVALID_PARAMS,
                          name + ": argument '" + key + "' must be a " + prop["type"].get<std::string>());
  }
  // Relies on the loop above: by now each schema key is present with the right type.
  auto text = [&](const char* k) { return args[k].get<std::string>(); };
  try {
    // The last branch takes any name not matched before it, so a tool added to tool_list needs a
    // branch of its own here, or its calls would run the integrity check.
    std::string result;
    if (name == "vq9_compress")
      result = vq9_compress(text("input_path"), text("output_path"), text("domain"), args["queryable"].get<bool>());
    else if (name == "vq9_info")
      result = vq9_info(text("vq9_path"));
    else if (name == "vq9_query")
      result = vq9_query(text("vq9_path"), text("sql"));
    else
      result = vq9_verify_integrity(text("vq9_path"));
    return answer(id, tool_result(result, false));
  } catch (const std::exception& e) {
    // A failed tool is still a successful request, so the client gets a result with the reason
    // rather than a JSON-RPC error.
    return answer(id, tool_result("Error executing tool " + name + ": " + e.what(), true));
  }
}

std::optional<std::string> ToolServer::handle_line(const std::string& line) const {
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::exception&) {
    return dump_message(error_answer(Json(), PARSE_ERROR, "Parse error"));
  }
  auto a = handle(message);
  if (!a) return std::nullopt;
  return dump_message(*a);
}

int ToolServer::serve(std::istream& in, std::ostream& out) {
  std::mutex out_mu;
  auto write = [&](const std::string& text) {
    std::lock_guard g(out_mu);
    out << text << '\n' << std::flush;
  };
  // At least one turn, since with zero the first tool call would wait forever.
  std::counting_semaphore<> turns(static_cast<std::ptrdiff_t>(std::max(1u, settings_.max_parallel_calls)));
  std::mutex running_mu;
  std::condition_variable running_changed;
  size_t running = 0;

  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty()) continue;
    Json message;
    try {
      message = Json::parse(line);
    } catch (const Json::exception&) {
      write(dump_message(error_answer(Json(), PARSE_ERROR, "Parse error")));
      continue;
    }
    const bool is_call = message.is_object() && message.contains("id") && message.value("method", Json()) == "tools/call";
    if (!is_call) {
      if (auto a = handle(message)) write(dump_message(*a));
      continue;
    }
    // Taken before the thread starts, so the number of threads is bounded too: with four turns in
    // use, a fifth call holds the reading loop here until one ends.
    turns.acquire();
    {
      // Counted before the thread exists, or the wait at the end could see zero while a call is
      // about to start.
      std::lock_guard g(running_mu);
      ++running;
    }
    // The thread owns the message, which would otherwise die with this turn of the loop. The
    // references are to locals of serve and stay valid because serve waits for running to reach
    // zero.
    std::thread([this, message = std::move(message), &write, &turns, &running_mu, &running_changed, &running] {
      std::optional<Json> a;
      try {
        a = handle(message);
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole process, so the client gets the
        // JSON-RPC internal error code instead.
        a = error_answer(message["id"], -32603, std::string("Internal error: ") + e.what());
      }
      if (a) write(dump_message(*a));
      // The turn is given back before running goes down: once running is zero, serve may return
      // and destroy the semaphore.
      turns.release();
      // Held through notify_all, so serve cannot wake, return and destroy the condition variable
      // while it is still in use.
      std::lock_guard g(running_mu);
      --running;
      running_changed.notify_all();
    }).detach();
  }
  // Detached threads cannot be joined, so the count stands in for that; answers still being made
  // when the input ends are written before serve returns.
  std::unique_lock lock(running_mu);
  running_changed.wait(lock, [&] { return running == 0; });
  return 0;
}

}  // namespace toolport
