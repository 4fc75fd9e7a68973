#include "tcl/channel_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tcl/native_name.h"

namespace trameur {

namespace {

bool ReadsBlocking(Tcl_Channel channel) {
  Tcl_DString value;
  Tcl_DStringInit(&value);
  bool blocking = Tcl_GetChannelOption(nullptr, channel, "-blocking", &value) == TCL_OK &&
                  std::string(Tcl_DStringValue(&value)) == "1";
  Tcl_DStringFree(&value);
  return blocking;
}

// Channels keep their own error words from Tcl 8.5 on.
bool KeepsChannelErrors() {
  int major = 0;
  int minor = 0;
  Tcl_GetVersion(&major, &minor, nullptr, nullptr);
  return major > 8 || (major == 8 && minor >= 5);
}

}  // namespace

ChannelSource::ChannelSource(Tcl_Channel channel, std::uint64_t size, bool owned)
    : channel_(channel),
      size_(size),
      owned_(owned),
      // The thread's channels close next: no mode to give back.
      end_([this] { Release(false); }) {
  if (!owned_) Tcl_RegisterChannel(nullptr, channel_);
  wasBlocking_ = ReadsBlocking(channel_);
  if (!wasBlocking_) Tcl_SetChannelOption(nullptr, channel_, "-blocking", "1");
}

// After the thread's end the channel is already let go, and no Tcl call is
// made for this thread.
ChannelSource::~ChannelSource() {
  Release(true);
}

void ChannelSource::Release(bool restore) {
  if (channel_ == nullptr) return;
  Tcl_Channel channel = channel_;
  channel_ = nullptr;
  if (restore && !wasBlocking_) Tcl_SetChannelOption(nullptr, channel, "-blocking", "0");
  if (owned_) {
    Tcl_Close(nullptr, channel);
  } else {
    Tcl_UnregisterChannel(nullptr, channel);
  }
}

bool ChannelSource::blocking() const {
  return channel_ != nullptr && ReadsBlocking(channel_);
}

// A reflected channel's error is a list: return options, then the message.
void ChannelSource::KeepChannelError() {
  if (!KeepsChannelErrors()) return;
  Tcl_Obj* error = nullptr;
  Tcl_GetChannelError(channel_, &error);
  if (error == nullptr) return;
  Tcl_Size count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, error, &count, &items) == TCL_OK && count % 2 == 1) {
    message_ = Tcl_GetString(items[count - 1]);
    errorCode_ = "NONE";
    for (Tcl_Size i = 0; i + 1 < count; i += 2)
      if (std::string(Tcl_GetString(items[i])) == "-errorcode")
        errorCode_ = Tcl_GetString(items[i + 1]);
  }
  Tcl_DecrRefCount(error);
}

std::size_t ChannelSource::Read(std::uint8_t* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length && error_ == 0) {
    // Tcl_Read counts in int on older Tcl.
    int chunk = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX));
    Tcl_SetErrno(0);
    Tcl_Size read = Tcl_Read(channel_, reinterpret_cast<char*>(into + done), chunk);
    if (read < 0) {
      error_ = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
      KeepChannelError();
    } else {
      done += static_cast<std::size_t>(read);
      // Blocking, a short read is the end.
      if (read == 0 || Tcl_Eof(channel_)) break;
    }
  }
  return done;
}

std::size_t BytesSource::Read(std::uint8_t* into, std::size_t length) {
  // next_ never passes the size, so the subtraction cannot wrap. With 10 bytes, three reads of 8
  // return 8, 2 and 0.
  std::size_t count = std::min(length, bytes_.size() - next_);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count != 0) std::memcpy(into, bytes_.data() + next_, count);
  next_ += count;
  return count;
}

std::string BeyondByte(Tcl_Obj* value) {
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(value, &length);
  const char* end = text + length;
  for (Tcl_Size index = 0; text < end; ++index) {
    Tcl_UniChar character = 0;
    Tcl_Size step = Tcl_UtfToUniChar(text, &character);
    if (character > 0xFF) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%06X", static_cast<unsigned>(character));
      return "character " + std::to_string(index) + " was '" +
             std::string(text, static_cast<std::size_t>(step)) + "' (" + code + ")";
    }
    text += step;
  }
  return {};
}

std::uint64_t RemainingBytes(Tcl_Channel channel) {
  Tcl_WideInt here = Tcl_Tell(channel);
  if (here < 0) return board::UnknownSize;
  Tcl_WideInt end = Tcl_Seek(channel, 0, SEEK_END);
  // The position is restored before the result is checked. A failed seek gives -1, which is below
  // here and so ends as UnknownSize.
  Tcl_Seek(channel, here, SEEK_SET);
  if (end < here) return board::UnknownSize;
  return static_cast<std::uint64_t>(end - here);
}

namespace {

// The first word of an option that tells input and output apart.
std::string InputPart(Tcl_Interp* interp, Tcl_Channel channel, const char* option) {
  Tcl_DString value;
  Tcl_DStringInit(&value);
  std::string first;
  // A channel open both ways can report a pair such as "auto crlf", input side first; the value is
  // parsed as a list to take that part.
  if (Tcl_GetChannelOption(interp, channel, option, &value) == TCL_OK) {
    Tcl_Obj* list = Tcl_NewStringObj(Tcl_DStringValue(&value), -1);
    Tcl_IncrRefCount(list);
    Tcl_Obj* element = nullptr;
    if (Tcl_ListObjIndex(nullptr, list, 0, &element) == TCL_OK && element != nullptr)
      first = Tcl_GetString(element);
    // The element belongs to the list, so its text was copied into first before this release.
    Tcl_DecrRefCount(list);
  } else {
    // "?" equals none of the values NotBinary accepts, so an option that cannot be read counts as
    // not binary.
    first = "?";
  }
  Tcl_DStringFree(&value);
  return first;
}

}  // namespace

std::string NotBinary(Tcl_Interp* interp, Tcl_Channel channel) {
  std::string translation = InputPart(interp, channel, "-translation");
  std::string eofchar = InputPart(interp, channel, "-eofchar");
  std::string encoding = InputPart(interp, channel, "-encoding");
  // Drops any message that a failed option query left in the interpreter.
  Tcl_ResetResult(interp);
  // Tcl 9 names the binary encoding iso8859-1.
  bool binary = encoding == "binary" || encoding == "iso8859-1";
  if (translation == "lf" && eofchar.empty() && binary) return {};
  return "-translation " + translation + ", -eofchar {" + eofchar + "}, -encoding " + encoding;
}

namespace {

// Whether Tcl's own file system opens PATH: a file system of a script's
// (zipfs, a mounted archive) claims it, or it starts with ~, which Tcl 8
// expands. Any other name is the system's, opened as Configuration_PS opens
// it, so that one name is one file in both commands.
bool ThroughTcl(Tcl_Obj* path, const std::string& name) {
  if (!name.empty() && name[0] == '~') return true;
  const Tcl_Filesystem* system = Tcl_FSGetFileSystemForPath(path);
  return system != nullptr && std::strcmp(system->typeName, "native") != 0;
}

OpenedChannel OpenNative(const std::string& name) {
  OpenedChannel opened;
  board::OpenedFile file =
      board::OpenFile(NativeName(name.data(), static_cast<Tcl_Size>(name.size())));
  if (file.directory) {
    opened.error = EISDIR;
  } else if (file.source == nullptr) {
    // A name the opener's encoding lacks can name no file there.
    opened.error = file.error == EILSEQ || file.error == 0 ? ENOENT : file.error;
  } else {
    opened.source = std::move(file.source);
  }
  return opened;
}

}  // namespace

OpenedChannel OpenPath(Tcl_Obj* path) {
  OpenedChannel opened;
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(path, &length);
  // A NUL, which Tcl's strings hold as C0 80, would end the name where the
  // system reads it: another file would open.
  std::string name(text, static_cast<std::size_t>(length));
  if (name.find("\xC0\x80") != std::string::npos || name.find('\0') != std::string::npos) {
    opened.error = EINVAL;
    return opened;
  }
  if (!ThroughTcl(path, name)) return OpenNative(name);
  std::uint64_t size = board::UnknownSize;
  Tcl_StatBuf* stat = Tcl_AllocStatBuf();
  if (Tcl_FSStat(path, stat) == 0) {
    if ((stat->st_mode & S_IFMT) == S_IFDIR) opened.error = EISDIR;
    if ((stat->st_mode & S_IFMT) == S_IFREG) size = static_cast<std::uint64_t>(stat->st_size);
  }
  Tcl_Free(reinterpret_cast<char*>(stat));
  if (opened.error != 0) return opened;
  Tcl_SetErrno(0);
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path, "r", 0);
  if (channel == nullptr) {
    opened.error = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : ENOENT;
    // Tcl 9 refuses a name its system encoding lacks (EILSEQ): no file of
    // that name can exist there.
    if (opened.error == EILSEQ) opened.error = ENOENT;
    return opened;
  }
  Tcl_SetChannelOption(nullptr, channel, "-translation", "binary");
  opened.source = std::make_unique<ChannelSource>(channel, size, true);
  return opened;
}

}  // namespace trameur
