#include "tcl/channel_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tcl/native_name.h"

namespace trameur {

ChannelSource::~ChannelSource() {
  if (owned_) Tcl_Close(nullptr, channel_);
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
    } else {
      done += static_cast<std::size_t>(read);
      if (read == 0 || Tcl_Eof(channel_)) break;
    }
  }
  return done;
}

std::size_t BytesSource::Read(std::uint8_t* into, std::size_t length) {
  std::size_t count = std::min(length, bytes_.size() - next_);
  if (count != 0) std::memcpy(into, bytes_.data() + next_, count);
  next_ += count;
  return count;
}

std::uint64_t RemainingBytes(Tcl_Channel channel) {
  Tcl_WideInt here = Tcl_Tell(channel);
  if (here < 0) return board::UnknownSize;
  Tcl_WideInt end = Tcl_Seek(channel, 0, SEEK_END);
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
  if (Tcl_GetChannelOption(interp, channel, option, &value) == TCL_OK) {
    Tcl_Obj* list = Tcl_NewStringObj(Tcl_DStringValue(&value), -1);
    Tcl_IncrRefCount(list);
    Tcl_Obj* element = nullptr;
    if (Tcl_ListObjIndex(nullptr, list, 0, &element) == TCL_OK && element != nullptr)
      first = Tcl_GetString(element);
    Tcl_DecrRefCount(list);
  } else {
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
