/* Between the kernel-side adapter (kernel.c, built against the DDK headers)
 * and the host of the emulator (host.cpp, built against the Win32 headers):
 * plain C types only, so that neither side sees the other's headers. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The boards the kernel side publishes at most: one device per slot, as many
 * as the installer makes. */
#define HOST_SLOTS 8

/* Completes the kernel request `irp` with a Win32 error (0: success) and a
 * byte count. Called once per request, from any thread. */
typedef void (*host_complete_fn)(void* irp, uint32_t error, uint32_t bytes);

/* 0 when the emulator is up. */
int host_start(host_complete_fn complete);

/* The boards to publish now, in attach order: each one's class GUID (16
 * bytes as laid out in memory), at most `capacity` of them. Returns how many
 * boards there are (more than `capacity` when some did not fit). */
size_t host_boards(unsigned char (*guids)[16], size_t capacity);

/* Files on the board at `position` in attach order. */
uint32_t host_open(size_t position, uint64_t* file);
uint32_t host_close(uint64_t file);
void host_io_control(uint64_t file, uint32_t code, void* input, uint32_t input_size, void* output,
                     uint32_t output_size, int overlapped, void* irp);

/* The control channel (channel.h): sessions are the control device's files. */
uint64_t host_channel_open(void);
void host_channel_close(uint64_t session);
/* Returns a Win32 error for the request itself; `bytes` is what was written
 * to `output`. */
uint32_t host_channel_request(uint64_t session, uint32_t code, const void* input,
                              uint32_t input_size, void* output, uint32_t output_size,
                              uint32_t* bytes);

#ifdef __cplusplus
}
#endif
