#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "engines/reelhouse/reelhouse.h"

extern char** environ;

namespace reelhouse {

namespace {

// A header or FRAME line longer than this is not a Y4M stream.
constexpr size_t MAX_Y4M_LINE = 1 << 16;
// Pixel sizes must fit the index's u16 fields.
constexpr uint64_t MAX_SIDE = 0xffff;

// Reads up to and including the next line feed; false at the end of the
// stream with nothing read. The line feed is not kept.
bool read_line(std::istream& in, std::string& line) {
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    if (line.size() == MAX_Y4M_LINE) throw std::invalid_argument("Y4M line too long");
    line.push_back(c);
  }
  return !line.empty();
}

bool parse_positive(std::string_view digits, uint64_t& out) {
  if (digits.empty() || digits.size() > 9) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return v > 0;
}

struct Y4mLayout {
  uint64_t W = 0, H = 0;
  uint64_t chroma = 0;  // bytes of the planes after the luma plane, per frame
};

uint64_t half_up(uint64_t v) { return (v + 1) / 2; }

// Header fields are blank-separated tokens after the signature word; the
// first W<digits> and H<digits> give the size, C<tag> the chroma layout
// (4:2:0 when absent). Plane sizes round half sizes up, as writers do for
// odd dimensions.
Y4mLayout parse_y4m_header(const std::string& line) {
  Y4mLayout l;
  std::string colour = "420";
  bool have_w = false, have_h = false;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string_view tok(line.data() + pos, end - pos);
    pos = end + 1;
    if (tok.size() < 2) continue;
    if (tok[0] == 'W' && !have_w && std::isdigit(static_cast<unsigned char>(tok[1]))) {
      if (!parse_positive(tok.substr(1), l.W)) throw std::invalid_argument("bad Y4M width");
      have_w = true;
    } else if (tok[0] == 'H' && !have_h && std::isdigit(static_cast<unsigned char>(tok[1]))) {
      if (!parse_positive(tok.substr(1), l.H)) throw std::invalid_argument("bad Y4M height");
      have_h = true;
    } else if (tok[0] == 'C') {
      colour = std::string(tok.substr(1));
    }
  }
  if (!have_w || !have_h) throw std::invalid_argument("Y4M header without width and height");
  if (l.W > MAX_SIDE || l.H > MAX_SIDE)
    throw std::invalid_argument("Y4M frame size " + std::to_string(l.W) + "x" + std::to_string(l.H) + " is too large");
  if (colour == "420" || colour == "420jpeg" || colour == "420mpeg2" || colour == "420paldv")
    l.chroma = 2 * half_up(l.W) * half_up(l.H);  // 420, 420jpeg, 420mpeg2, 420paldv
  else if (colour == "422")
    l.chroma = 2 * half_up(l.W) * l.H;
  else if (colour == "444")
    l.chroma = 2 * l.W * l.H;
  else if (colour == "444alpha")
    l.chroma = 3 * l.W * l.H;
  else if (colour == "411")
    l.chroma = 2 * ((l.W + 3) / 4) * l.H;
  else if (colour == "mono")
    l.chroma = 0;
  else
    throw std::invalid_argument("unsupported Y4M colour layout C" + colour + " (8-bit 420, 422, 444, 411 or mono)");
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- decoded input through the ffmpeg program ----

// Demuxers a plain video file may need. The list leaves out those that read
// further files or hosts (playlists, concat lists, image sequences).
constexpr const char* DEMUXERS =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm,flv,mpegts,mpeg,mpegvideo,ogg,gif,apng,h264,hevc,m4v,mjpeg,"
    "asf,nut,ivf,yuv4mpegpipe,png_pipe,jpeg_pipe,bmp_pipe";

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output

  ~Child() { finish(true); }
  // Closes the pipe and reaps the process (ending it first when `stop`);
  // returns its wait status.
  int finish(bool stop) {
    int status = 0;
    if (out >= 0) {
      ::close(out);
      out = -1;
    }
    if (pid > 0) {
      if (stop) ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    return status;
  }
};

std::string decoder_missing(const std::string& path) {
  return "no video decoder available for '" + path + "': the ffmpeg program was not found (Y4M input needs none)";
}

// Starts `argv` with standard output on a pipe and standard error on `err_fd`.
Child spawn(const std::vector<std::string>& argv, int err_fd, const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw vq9::FileError(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  const int rc = ::posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    c.pid = -1;
    if (rc == ENOENT) throw std::runtime_error(decoder_missing(path));
    throw vq9::FileError(rc, argv[0]);
  }
  c.out = fds[0];
  return c;
}

// Reads exactly n bytes unless the stream ends first; returns the count.
size_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw vq9::FileError(errno, "decoder pipe");
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t got;
  ::lseek(fd, 0, SEEK_SET);
  while ((got = ::read(fd, buf, sizeof buf)) > 0 && s.size() < 65536) s.append(buf, static_cast<size_t>(got));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos;) s.replace(i, 1, "; ");
  return s;
}

// Options that keep the decoder to the one local file: only the file
// protocol and the listed demuxers.
std::vector<std::string> whitelists() { return {"-protocol_whitelist", "file", "-format_whitelist", DEMUXERS}; }

// The file named as "file:<absolute path>", so that no name is taken for a
// protocol, an option or a URL.
std::string file_url(const std::string& path) { return "file:" + std::filesystem::absolute(path).string(); }

struct Probe {
  uint64_t W = 0, H = 0;
  bool grey = false;
};

Probe probe(const std::string& path) {
  vq9::TempFile err_file;
  std::vector<std::string> argv = {"ffprobe",
                                   "-v",
                                   "error",
                                   "-select_streams",
                                   "v:0",
                                   "-show_entries",
                                   "stream=width,height,pix_fmt",
                                   "-of",
                                   "default=noprint_wrappers=1"};
  const auto wl = whitelists();
  argv.insert(argv.end(), wl.begin(), wl.end());
  argv.push_back(file_url(path));
  Child c = spawn(argv, err_file.fd(), path);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(c.out, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(got));
  const int status = c.finish(false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string msg = read_all(err_file.fd());
    throw std::runtime_error("video decoder cannot read '" + path + "'" + (msg.empty() ? "" : ": " + msg));
  }
  Probe p;
  std::string fmt;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("width=", 0) == 0) parse_positive(line.substr(6), p.W);
    if (line.rfind("height=", 0) == 0) parse_positive(line.substr(7), p.H);
    if (line.rfind("pix_fmt=", 0) == 0) fmt = line.substr(8);
  }
  if (p.W == 0 || p.H == 0) throw std::runtime_error("video decoder found no video stream in '" + path + "'");
  if (p.W > MAX_SIDE || p.H > MAX_SIDE)
    throw std::invalid_argument("video frame size " + std::to_string(p.W) + "x" + std::to_string(p.H) +
                                " is too large");
  if (p.W * p.H * 3 > MAX_DECODED_SAMPLES)
    throw std::invalid_argument("video frame size " + std::to_string(p.W) + "x" + std::to_string(p.H) +
                                " is too large");
  p.grey = fmt.rfind("gray", 0) == 0 || fmt.rfind("ya", 0) == 0 || fmt.rfind("mono", 0) == 0;
  return p;
}

std::vector<Frame> decode_video(const std::string& path, int64_t max_frames, int64_t every) {
  if (every == 0) throw std::invalid_argument("every must not be 0");
  // A negative step keeps the same frames as its magnitude.
  const uint64_t step = every < 0 ? 0 - static_cast<uint64_t>(every) : static_cast<uint64_t>(every);
  const Probe p = probe(path);
  const uint32_t C = p.grey ? 1 : 3;
  vq9::TempFile err_file;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  const auto wl = whitelists();
  argv.insert(argv.end(), wl.begin(), wl.end());
  argv.insert(argv.end(), {"-i", file_url(path)});
  argv.insert(argv.end(), {"-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                           p.grey ? "gray" : "rgb24", "pipe:1"});
  Child c = spawn(argv, err_file.fd(), path);
  std::vector<Frame> frames;
  Frame buf(static_cast<uint32_t>(p.H), static_cast<uint32_t>(p.W), C);
  for (uint64_t pos = 0;; ++pos) {
    const size_t got = read_full(c.out, buf.px.data(), buf.px.size());
    if (got == 0) break;
    if (got < buf.px.size()) throw std::runtime_error("video decoder ended inside frame " + std::to_string(pos));
    if (pos % step == 0) {
      frames.push_back(buf);
      // Tested after appending: the first frame is always returned.
      if (static_cast<int64_t>(frames.size()) >= max_frames) return frames;  // ~Child ends the decoder
    }
  }
  const int status = c.finish(false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string msg = read_all(err_file.fd());
    throw std::runtime_error("video decoder failed on '" + path + "'" + (msg.empty() ? "" : ": " + msg));
  }
  return frames;
}

}  // namespace

std::vector<Frame> read_y4m(std::istream& in, int64_t max_frames) {
  std::string line;
  if (!read_line(in, line)) throw std::invalid_argument("Y4M header without width and height");
  const Y4mLayout l = parse_y4m_header(line);
  std::vector<Frame> frames;
  std::vector<char> skip(static_cast<size_t>(std::min<uint64_t>(l.chroma, 1 << 20)));
  while (static_cast<int64_t>(frames.size()) < max_frames) {
    if (!read_line(in, line) || line.rfind("FRAME", 0) != 0) break;
    // The plane is read in pieces so that memory grows with the bytes that
    // are there, not with a size the header merely claims.
    Frame f;
    f.H = static_cast<uint32_t>(l.H);
    f.W = static_cast<uint32_t>(l.W);
    const size_t luma = static_cast<size_t>(l.W * l.H);
    while (f.px.size() < luma) {
      const size_t have = f.px.size();
      const size_t want = std::min<size_t>(luma - have, size_t{16} << 20);
      f.px.resize(have + want);
      in.read(reinterpret_cast<char*>(f.px.data() + have), static_cast<std::streamsize>(want));
      if (static_cast<size_t>(in.gcount()) != want)
        throw std::invalid_argument("truncated Y4M frame " + std::to_string(frames.size()));
    }
    // Chroma cut short by the end of the file keeps the frame; the stream
    // then ends at the next line read.
    for (uint64_t left = l.chroma; left > 0 && in;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, skip.size()));
      in.read(skip.data(), static_cast<std::streamsize>(want));
      left -= static_cast<uint64_t>(in.gcount());
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames, int64_t every) {
  if (ends_with(lower(path), ".y4m")) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw vq9::FileError(errno ? errno : ENOENT, path);
    return read_y4m(in, max_frames);
  }
  // A missing or unreadable file fails with the file system's error before
  // any decoder is started.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw vq9::FileError(errno, path);
  ::close(fd);
  return decode_video(path, max_frames, every);
}

}  // namespace reelhouse
