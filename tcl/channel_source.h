// Configuration streams from what a script can read: a file (the system's,
// or one of Tcl's own file systems: zipfs, a mounted archive, ~ where Tcl
// expands it), an open channel, or a byte array (board/byte_source.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/byte_source.h"
#include "tcl/thread_end.h"
#include "tclshare/tcl_size.h"

namespace trameur {

// Reads a channel from its current position to its end with Tcl_Read; the
// channel stays open unless the source owns it.
//
// The read is blocking whatever mode the script set, so that a channel with
// no data yet is waited for rather than taken to have ended; the mode comes
// back when the source is let go. A channel the source does not own is held
// for the stream: a script that closes it meanwhile (a progress command, the
// deletion of its interpreter) closes it once the stream lets it go. A
// thread that ends inside the stream lets the channel go before Tcl closes
// the thread's channels; the source then touches Tcl no more.
class ChannelSource : public board::ByteSource {
 public:
  ChannelSource(Tcl_Channel channel, std::uint64_t size, bool owned);
  ~ChannelSource() override;
  ChannelSource(const ChannelSource&) = delete;
  ChannelSource& operator=(const ChannelSource&) = delete;
  std::size_t Read(std::uint8_t* into, std::size_t length) override;
  int error() const override { return error_; }
  std::uint64_t size() const override { return size_; }

  // Whether the channel reads in blocking mode now (one whose driver
  // refused the mode does not).
  bool blocking() const;
  // The channel's own words for a failed read (a reflected channel's
  // handler's error), with its error code; empty when it had none.
  const std::string& message() const { return message_; }
  const std::string& errorCode() const { return errorCode_; }

 private:
  void Release(bool restore);
  void KeepChannelError();

  Tcl_Channel channel_;
  std::uint64_t size_;
  bool owned_;
  bool wasBlocking_ = true;
  int error_ = 0;
  std::string message_;
  std::string errorCode_;
  // Lets the channel go should the thread end while the source reads it.
  OnThreadEnd end_;
};

// Bytes copied out of a byte array, so a script that reuses the value
// meanwhile changes nothing sent.
class BytesSource : public board::ByteSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::uint8_t* into, std::size_t length) override;
  int error() const override { return 0; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

// Empty when the string form of `value` holds no character beyond \xFF,
// else where the first is, in Tcl 9's words: "character 1 was 'X'
// (U+000100)".
std::string BeyondByte(Tcl_Obj* value);

// A file by its name: the system's by the name Configuration_PS opens (so
// that one name is one file in both), one of a script's file system or a
// name with ~ as Tcl's open reads it, in binary mode; the errno of a failed
// open, EISDIR for a directory, EINVAL for a name with a NUL.
struct OpenedChannel {
  std::unique_ptr<board::ByteSource> source;
  int error = 0;
};
OpenedChannel OpenPath(Tcl_Obj* path);

// The bytes from the current position to the end where the channel can
// seek, else UnknownSize. The position stays where it was.
std::uint64_t RemainingBytes(Tcl_Channel channel);

// Null unless the channel reads bytes as they are: -translation lf (or
// binary) in, no -eofchar, and the binary encoding; else why not.
std::string NotBinary(Tcl_Interp* interp, Tcl_Channel channel);

}  // namespace trameur
