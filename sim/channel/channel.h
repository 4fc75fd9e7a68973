/* The control channel of the fixture board driver, which hosts the emulator
 * under Wine: private requests on a control device of its own, through which
 * Trameursim and the Windows tests steer the emulator. C, for both the
 * kernel side and the programs that open the device.
 *
 * A call is an operation id and a byte payload (calls.h); its answer is an
 * outcome and bytes. ChannelCall's input is the 4-byte little-endian operation id
 * followed by the payload; its output starts with the 4-byte outcome and the
 * 4-byte size of the whole answer, then as much of the answer as fits. An
 * answer that did not fit is kept for ChannelFetch on the same handle, until
 * the next call. */
#pragma once

#define TRAMEUR_CHANNEL_DEVICE L"\\Device\\TrameurBoardControl"
#define TRAMEUR_CHANNEL_LINK L"\\DosDevices\\TrameurBoardControl"
#define TRAMEUR_CHANNEL_PATH "\\\\.\\TrameurBoardControl"

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 | n, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define TRAMEUR_CHANNEL_CALL 0x00222400u
#define TRAMEUR_CHANNEL_FETCH 0x00222404u

#define TRAMEUR_CHANNEL_HEADER 8u
