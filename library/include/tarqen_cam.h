/*
 * tarqen_cam: control library for one model of USB Video Class camera, on top of libuvc.
 *
 * One camera per process (which one, when several are attached: quorva_selectDevice). A worker
 * thread, started by quorva_startStreamming, opens the camera,
 * negotiates the stream set with quorva_setStreamFormat, hands every frame to the caller's frame
 * callback and polls the camera's status once a second, turning changes into named status events.
 * Every other operation talks to the camera through the connection that worker holds open.
 *
 * Plain C: usable from C and C++. Programs bind through the QuorvaApi record filled by init_Quorva;
 * the operations are also ordinary symbols.
 *
 * Conventions that hold for every operation below unless it says otherwise:
 *  - Any thread may call it, concurrently with the worker thread and libuvc's frame thread.
 *  - "No connection" means no camera is open (before the worker opened it, after it closed it, or
 *    when opening failed). Such an operation sends nothing and writes nothing.
 *  - Camera errors are not reported to the caller; an out-parameter the camera did not answer for
 *    (an error or a short reply) is left as the caller initialised it.
 *  - An operation given a NULL out-parameter does nothing: it sends nothing and writes nothing
 *    (each one below says so).
 *  - An operation that talks to the camera blocks for its control transfers (libuvc sets no timeout).
 *    Operations on different threads run side by side, except that exchanges with the camera's
 *    status unit run one at a time; none waits for the worker's poll.
 *  - Query kinds (the `kind` argument of the getters): see enum QuorvaQueryKind. Any other value
 *    sends nothing and writes nothing.
 *
 * Process exit. The first quorva_startStreamming registers an exit handler (atexit). A program that
 * returns from main or calls exit while a connection runs gets the camera released: the handler asks
 * the worker to stop and waits for it, at most 2 seconds (the teardown's progress lines appear as
 * after a stop); a worker that has not ended by then is left, with the line
 * "tarqen_cam: the camera was not released within 2 seconds of exit" on standard error. Called on
 * the library's own threads (exit from the frame callback, or from a status or progress callback
 * run by the worker) or from inside a status or progress callback on any thread, the handler cannot
 * wait for the worker, which is the caller or may wait for it: it gives up at once with the line
 * "tarqen_cam: exit from a frame or status callback cannot wait for the camera to be released" on
 * standard error, and the camera stays claimed. Once the handler has run, every
 * quorva_startStreamming is refused (see there), so the release holds. In a child made by fork the
 * handler does nothing: the camera and the worker belong to the parent. _exit, quick_exit and a
 * signal's default action bypass it. What the library keeps is never destroyed by exit, so any
 * operation may still be called from the program's own exit handlers and static destructors.
 */
#ifndef TARQEN_CAM_H
#define TARQEN_CAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libuvc/libuvc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version. The build takes its project version from these three lines, so the
 * pkg-config file and the CMake package always carry the same number. A new major version may
 * change the function record or an operation's contract; minor and patch versions do not. */
#define TARQEN_CAM_VERSION_MAJOR 0
#define TARQEN_CAM_VERSION_MINOR 1
#define TARQEN_CAM_VERSION_PATCH 0
/* The same as a string, "MAJOR.MINOR.PATCH", for a program's --version. */
#define TARQEN_CAM_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define TARQEN_CAM_VERSION_TEXT(major, minor, patch) TARQEN_CAM_VERSION_TEXT_(major, minor, patch)
#define TARQEN_CAM_VERSION_STRING \
  TARQEN_CAM_VERSION_TEXT(TARQEN_CAM_VERSION_MAJOR, TARQEN_CAM_VERSION_MINOR, TARQEN_CAM_VERSION_PATCH)

/* Which of a control's values a getter reads. */
enum QuorvaQueryKind {
  QUORVA_QUERY_DEFAULT = 0, /* UVC GET_DEF */
  QUORVA_QUERY_MAXIMUM = 1, /* UVC GET_MAX */
  QUORVA_QUERY_MINIMUM = 2, /* UVC GET_MIN */
  QUORVA_QUERY_CURRENT = 3  /* UVC GET_CUR */
};

/* Receiver of status events: "ev", "focusStatus", "FocusMode", "Whitebalance Value".
 * Runs on the thread that ran the status query: the worker thread for the once-a-second poll,
 * the caller's thread for quorva_getExposure(..., QUORVA_QUERY_CURRENT) and quorva_Retrieve_all_xu,
 * except as below. The library holds none of its locks while it runs, so it may call any operation
 * of this library except quorva_startStreamming and quorva_waitStreammingEnded (both refused at
 * once there). A C++ callback that throws has its exception caught and reported on standard error
 * ("status callback: ..."); the poll goes on.
 * Order: calls for one name never overlap on two threads, for each name the callback sees values
 * in the order the library's caches took them, and the last value it saw is the cached one. An
 * event raised while another thread runs the callback for the same name is not delivered on the
 * thread that raised it (that would run the two side by side, and the older value could come
 * last): it is handed over, and the other thread delivers the newest such event of that name once
 * its callback has returned. Waiting for that callback instead could deadlock two threads whose
 * callbacks query while each other's runs. A query made inside the callback first delivers what the
 * outer query still had to deliver, then its own events, on its own thread. When queries on two
 * threads overlap, an event that the other thread's newer event of the same name has already
 * overtaken is not delivered (the callback would otherwise see the older value last).
 * Lifetime: `name` is one of the four strings above, in static storage: it stays valid and
 * unchanged for the life of the process, so the callback may keep the pointer. */
typedef void (*StatusCallback)(const char *name, int16_t value);

/* ---- State and stream settings ---- */

/* Replaces the status callback; NULL switches events off (the status caches keep updating).
 * Takes effect at the next event. Never blocks. */
void quorva_setStatusCallback(StatusCallback cb);

/* Stores the stream settings (libuvc frame-format code, width, height, frames per second) that
 * the next connection negotiates. Unchecked; a connection already negotiated is not changed. Any
 * thread may call it at any time: a negotiation takes all four values of one call. A call made
 * after quorva_startStreamming but before that connection negotiated still applies to it. */
void quorva_setStreamFormat(int format, int width, int height, int fps);

/* ---- Connection and streaming ---- */

/* Opens the camera once on a handle of its own (devh is left as it is), reads its format list and
 * closes it again; blocks for that time. Returns a deep copy owned by the library (formats, their
 * frame descriptors and interval tables, linked as libuvc links them: head->prev is the tail), valid
 * until the next call of this function, which frees it; the caller must not free it. The formats'
 * `parent` pointers are NULL (the streaming interface they named belonged to the closed handle).
 * Returns NULL when the camera cannot be found ("uvc_find_device" error on standard error) or opened
 * (no message). Call it while no connection is open, from one thread at a time. */
const uvc_format_desc_t *quorva_getStreamFormat(void);

/* Starts a connection on a new worker thread, which calls frame_cb on libuvc's frame thread for
 * every frame (with user pointer (void *)12345). A C++ frame callback that throws has its exception
 * caught: the first frame of each run of failing frames is reported on standard error
 * ("frame callback: ..."), and the stream goes on. The frame and its data belong to libuvc and are
 * valid only until frame_cb returns: libuvc fills the same buffer with the next frame, so a callback
 * that keeps a frame copies it (uvc_duplicate_frame) and never frees the one it was given. Returns
 * at once; progress goes to standard output (see quorva_setProgressCallback), failures to standard
 * error. If a previous worker was asked to stop and has not ended yet, blocks until it has ended
 * (well under a second); if it is still running after 5 seconds, the call is refused with the line
 * "quorva_startStreamming: the previous connection has not ended; not started" on standard error.
 * A quorva_stopStreamming made while it blocks cancels it (it returns without starting). If a
 * worker is running and no stop was asked for, or another caller's start is already waiting for the
 * previous worker, the call is refused at once with the line
 * "quorva_startStreamming: already streaming; stop it first" on standard error. Prints
 * "Create pthread error!" and exits the process with status 1 if the thread cannot be created.
 * Called from the frame, status or progress callback (where it would wait for the worker, which is
 * the caller or waits for it), it is refused at once with the line
 * "quorva_startStreamming: cannot start from a frame, status or progress callback; not started";
 * once the exit handler has run, with
 * "quorva_startStreamming: the process is exiting; not started". To restart after a connection
 * ended, start from another thread, after quorva_waitStreammingEnded. */
void quorva_startStreamming(uvc_frame_callback_t *frame_cb);

/* Asks the worker thread to stop; returns at once. The worker ends its wait between two polls at
 * once, runs one more status query, stops the stream and closes the camera. A start that is waiting
 * for the previous worker is cancelled. With no worker running it has no lasting effect: the next
 * quorva_startStreamming clears the request. */
void quorva_stopStreamming(void);

/* Waits until no worker thread is running and no start is waiting to launch one, at most
 * timeout_ms milliseconds; true when none runs. Not part of the function record: it lets a program that asked for a
 * stop end only after the camera was released. Called from the frame, status or progress callback it returns false at
 * once: the worker cannot end while its own callback runs, nor while the frame callback does. */
bool quorva_waitStreammingEnded(uint32_t timeout_ms);

/* Waits until the running worker thread has opened the camera and started the stream (on a
 * control-only connection, see quorva_setControlOnly: opened the camera), at most timeout_ms
 * milliseconds; true when it has, and it stays true while that connection closes after a stop
 * and after its worker has ended, until the worker is reclaimed (quorva_waitStreammingEnded
 * returning true, or the next quorva_startStreamming). False on timeout, at once when no worker runs
 * (none started, or the last one reclaimed), and at once when the worker ended, or is closing,
 * without having streamed (no camera, the camera refused the open or the stream settings): a
 * caller never waits out the timeout for a connection that failed. Not part of the function record.
 * Blocks; any thread may call it. */
bool quorva_waitStreammingStarted(uint32_t timeout_ms);

/* Chooses what the next connections do once the camera is open (false, the default: negotiate the
 * stream settings and stream). true: a control-only connection, which opens the camera, polls its
 * status once a second and serves every operation, but negotiates nothing and starts no stream:
 * the frame callback is never called, no stream control block is printed, the streaming interface
 * stays with its kernel driver, and the progress lines are "UVC initialized", "Device found",
 * "Device opened", "Device closed", "UVC exited". quorva_waitStreammingStarted is true once such
 * a connection has opened the camera. Each connection takes the value when it has opened the camera;
 * one already open is not changed. Not part of the function record. Never blocks. */
void quorva_setControlOnly(bool on);

/* Routes the library's progress lines ("UVC initialized", "Device found", ..., "UVC exited", and
 * "Create pthread error!"): each line, without its newline, goes to cb on the thread that produced
 * it (mostly the worker thread). NULL, the default, puts each line on standard output, flushed.
 * Error reports (uvc_perror's, the refusals of quorva_startStreamming) stay on standard error
 * either way; the stream control block goes where quorva_setDiagnostics says. Takes effect at the
 * next line. A C++ callback that throws has
 * its exception caught and reported on standard error ("progress callback: ..."). `line` is valid
 * only until cb returns; a callback that keeps it copies it. Not part of the function record.
 * Never blocks. */
void quorva_setProgressCallback(void (*cb)(const char *line));

/* Where the stream control block goes: the twelve lines "bmHint: 0001" to "bInterfaceNumber: 1"
 * in which libuvc's uvc_print_stream_ctrl shows each negotiation's outcome, printed once per
 * negotiation (after "Device opened"), whether the camera took the settings or not. */
enum QuorvaDiagnostics {
  QUORVA_DIAGNOSTICS_STDERR = 0,   /* on standard error, as libuvc prints it (the default) */
  QUORVA_DIAGNOSTICS_PROGRESS = 1, /* each line as a progress line (quorva_setProgressCallback) */
  QUORVA_DIAGNOSTICS_NONE = 2      /* dropped */
};

/* Chooses where the stream control block goes, for a program that is quiet when it succeeds and
 * shows the block only when asked (a --verbose). Each negotiation takes the route set then. Returns
 * false, and keeps the route, for a value not in enum QuorvaDiagnostics. The error reports stay on
 * standard error whatever the route, so that a failure is still explained. libuvc 0.0.6 also
 * writes lines of its own straight to standard error, which no route reaches: "attempt to claim
 * already-claimed interface 1" at every stream start, and others on faults ("unsupported descriptor
 * subtype ..."). Any thread, any time; never blocks. Not part of the function record. */
bool quorva_setDiagnostics(enum QuorvaDiagnostics route);

/* ---- The camera leaving and coming back ----
 *
 * A camera that leaves the bus (a cable pulled, a hub reset, a brown-out) is noticed from what
 * libusb answers: the worker's once-a-second status query, or any operation's request on another
 * thread, fails with "no device" (the stream's transfers have ended the same way), so the loss is
 * seen within about a second whether frames flow or not; a camera that merely sends no frames is not
 * taken for gone. On the loss the worker prints "Camera disconnected", calls the connection callback
 * with QUORVA_CAMERA_LOST, and ends the connection as a stop does ("Done streaming.",
 * "Device closed", "UVC exited"): stream stopped, handle closed, the device and the context given
 * back. (Each connection runs on a libusb context of its own, whose events a thread of the library
 * handles; the stream of a camera that left is stopped only once libusb has delivered its
 * transfers' completions, which libuvc 0.0.6 would otherwise free while libusb still completes
 * them.) From the moment the loss is noticed, every operation behaves as with no connection (sends
 * nothing, writes nothing). A camera that leaves while it is being opened or negotiated is reported
 * the same way, after the failed step's own line ("uvc_open: No such device (-4)", ...).
 *
 * Reconnect off (the default): the worker then ends by itself; quorva_waitStreammingEnded returns
 * true and a new quorva_startStreamming connects again.
 * Reconnect on: the worker stays, starts a new context ("UVC initialized") and looks for the camera
 * at once and then once a second, until it is back or a stop is asked for (a stop ends the wait at
 * once, with "UVC exited"). When it is back it connects again with the stream settings stored then
 * ("Device found", "Device opened", "Streaming..."), prints "Camera reconnected" and calls the
 * connection callback with QUORVA_CAMERA_BACK; frames and status events flow again. A camera absent
 * when a connection starts is waited for the same way, with the line "Waiting for the camera" in
 * place of the "uvc_find_device" error (no QUORVA_CAMERA_BACK when it appears: it was never lost).
 * So is a camera that another program holds when it is found, at the start or when it comes back
 * (uvc_open answers "Busy"): after libuvc's own line of that first open, the worker prints "Waiting
 * for the camera (in use by another program)" in place of the refusal and then looks once a second,
 * quietly and without taking anything from that program, until it lets the camera go; then it opens
 * it and streams. Reconnect off, the refusal ends the worker as any failed open does.
 * While the worker waits, quorva_waitStreammingStarted waits too, and a start is refused as while
 * streaming.
 * LOST and BACK alternate, LOST first: a camera that leaves again before its connection streamed
 * once more raises no second LOST.
 * Platform note: libusb 1.0.26 (Debian 12) unlocks a mutex it never locked when libuvc's teardown
 * resets the alternate setting of a device its hot-plug monitor already saw leave, and may then
 * abort in libusb_close; libusb 1.0.27 mends it. */

/* The connection events, as the connection callback receives them. */
enum QuorvaConnectionEvent {
  QUORVA_CAMERA_LOST = 0, /* the camera left the bus; the connection has been given up */
  QUORVA_CAMERA_BACK = 1  /* the camera is back and streams again */
};

/* Turns reconnecting on or off (off by default). Read when a connection starts without finding the
 * camera, when it finds it in use, and when a camera is lost, so a change applies from the next of
 * those. Any thread, any
 * time; never blocks. Not part of the function record. */
void quorva_setReconnect(bool on);

/* Replaces the connection callback; NULL (the default) switches the events off. The callback runs
 * on the worker thread, with none of the library's locks held, right after the progress line that
 * goes with it ("Camera disconnected" before the loss's teardown, "Camera reconnected" once the
 * stream runs again). It may call any operation of this library except quorva_startStreamming and
 * quorva_waitStreammingEnded (the worker it runs on cannot end while it runs). A C++ callback that
 * throws has its exception caught and reported on standard error ("connection callback: ...").
 * Takes effect at the next event. Not part of the function record. Never blocks. */
void quorva_setConnectionCallback(void (*cb)(enum QuorvaConnectionEvent event));

/* True while a connection to the camera is open: from "Device opened" until the camera is noticed
 * gone or the connection is closed (after "Done streaming."). Never blocks; any thread. Not part of
 * the function record. */
bool quorva_cameraConnected(void);

/* ---- Choosing among several cameras ---- */

/* Which camera a connection (and quorva_getStreamFormat) opens. By default, the first device with
 * the compiled-in vendor and product IDs. A choice is a comma-separated list of terms, all of
 * which the camera must match:
 *   serial:S      the serial number string, exactly (case-sensitive; S holds no comma);
 *   port:B-P.P    the USB port path as Linux names the device in /sys/bus/usb/devices: the bus
 *                 number, a dash, the port numbers from the root hub down separated by dots
 *                 ("1-1.3"); it stays the same across replugs into the same socket, so it tells
 *                 apart cameras that share a serial number;
 *   id:VVVV:PPPP  other vendor and product IDs (hex, one to four digits each) in place of the
 *                 compiled-in ones, for the same camera sold under other IDs.
 * Each kind at most once; for example "serial:VC0002" or "id:1234:abcd,port:1-1.2".
 *
 * The choice made by the last successful call holds; NULL or "" goes back to the default. While no
 * call has chosen, the environment variable TARQEN_CAM_DEVICE (same syntax) is read at each
 * connection and each format query, so that a program built on this library can be pointed at a
 * camera without a change: TARQEN_CAM_DEVICE=serial:VC0002 tarqen_cam_demo.
 *
 * A choice that matches no attached camera fails the connection at its device search, as no
 * camera does ("uvc_find_device: No such device (-4)", then "UVC exited"), after one line on
 * standard error that names what is attached, e.g.
 * "tarqen_cam: no camera matches serial VC0009 (attached: port 1-1 serial VC0001)". A
 * TARQEN_CAM_DEVICE that does not parse fails it the same way (line
 * "tarqen_cam: TARQEN_CAM_DEVICE=...: why", then "uvc_find_device: Invalid parameter (-2)") rather
 * than opening some other camera. A camera that another program holds fails the open with
 * "tarqen_cam: the camera at port 1-1 is in use by another program" and then
 * "uvc_open: Busy (-6)", where a missing permission says "uvc_open: Access denied (-3)".
 *
 * quorva_selectDevice returns false for bad syntax, says why in one line on standard error
 * ("quorva_selectDevice: unknown term 'x' (expected ...)") and keeps the previous choice. It
 * never blocks and opens nothing; it applies from the next connection or format query. Not part of
 * the function record. */
bool quorva_selectDevice(const char *choice_text);

/* One attached camera, as the bus shows it. Strings are NUL-terminated, cut to fit; serial and
 * product are empty when the camera has none or could not be opened to read them (no
 * permission). */
typedef struct QuorvaDeviceInfo {
  char port[64]; /* port path, "1-1.3", as port: takes it */
  uint8_t bus;
  uint8_t address; /* changes at each replug */
  uint16_t vendor_id;
  uint16_t product_id;
  char serial[128];
  char product[128];
} QuorvaDeviceInfo;

/* Lists the attached cameras of this model (the compiled-in IDs, or those of the id: term of the
 * choice in effect; the serial and port terms do not narrow the list), in the bus's order. Fills
 * at most `capacity` entries of `out` (which may be NULL when capacity is 0) and returns how many
 * are attached, which may be more; -1 when USB cannot be started. Each camera is opened only to
 * read its strings: no interface is claimed, so a camera that another program or this process's
 * own connection holds is listed too, and neither is disturbed. Blocks for those reads; any
 * thread may call it, also while a connection runs. Not part of the function record. */
int quorva_listDevices(QuorvaDeviceInfo *out, int capacity);

/* Why the last connection attempt or format query of this process did not get the camera: the
 * libuvc error of the step that failed (UVC_ERROR_NO_DEVICE no camera, or none matching the
 * choice; UVC_ERROR_INVALID_PARAM a TARQEN_CAM_DEVICE that does not parse; UVC_ERROR_BUSY in use
 * by another program; UVC_ERROR_ACCESS no permission; the negotiation's or the start's error when
 * the camera refused the stream). UVC_SUCCESS after one that streamed or read the formats, and
 * before any. Meant to be read once the attempt is over (quorva_waitStreammingStarted or
 * quorva_waitStreammingEnded returned, quorva_getStreamFormat returned NULL). Never blocks. Not
 * part of the function record. */
uvc_error_t quorva_lastConnectionError(void);

/* The worker thread body that quorva_startStreamming runs; frame_cb is the uvc_frame_callback_t
 * pointer. Returns NULL. Not meant to be called directly. */
void *streamming(void *frame_cb);

/* ---- Vendor commands and status ---- */

/* Triggers a one-shot focus. */
void quorva_startFocus(void);

/* Remembers `lock` (even with no connection, when nothing is sent), then sends it to the camera. */
void quorva_setAutoExposureLock(bool lock);

/* Writes the lock state last requested through quorva_setAutoExposureLock (false before any).
 * No camera traffic. NULL: does nothing. */
void quorva_getAutoExposureLock(bool *locked);

/* Sets the exposure value (the low 8 bits of ev are sent, unchecked). The new value shows in a later
 * status report, not at once. */
void quorva_setExposure(int16_t ev);

/* Default 7, maximum 15, minimum 1 without camera traffic. QUORVA_QUERY_CURRENT runs one status
 * query (its events are delivered first, on the calling thread, but for those handed over to a
 * thread running the callback of the same name: see StatusCallback) and writes the last exposure value
 * the camera reported; with no connection it writes that cached value without asking. Until a
 * status report has carried an exposure (1 to 15), in this process, it leaves *out untouched.
 * Blocks for one exchange with the camera. NULL out: does nothing, for every kind (no query). */
void quorva_getExposure(int16_t *out, int kind);

/* Reads the 8-byte firmware version, uninterpreted. Writes eight zero bytes when the camera does not
 * answer or no connection is open. NULL: does nothing (no request). */
void quorva_getFirmwareVersion(uint8_t out[8]);

/* One status query: asks the camera for its status report and raises an event for each field that
 * changed, on the calling thread (but for those handed over to a thread running the callback of
 * the same name: see StatusCallback), after the exchange. A failed or short exchange raises nothing and
 * changes nothing. Blocks for one exchange with the camera; exchanges with the camera's status unit
 * (status, exposure, firmware) run one at a time. */
void quorva_Retrieve_all_xu(void);

/* ---- Standard picture controls ---- */

/* Setters send their value unchecked (the camera refuses what it cannot take). Getters write the
 * camera's answer for the chosen kind; the unsigned controls (contrast, gamma, saturation,
 * sharpness, white balance, focus position) come back through int16_t, so a value above 32767
 * reads back negative. Every getter below given a NULL output does nothing: no request is sent. */

void quorva_setBrightness(int16_t value);
void quorva_getBrightness(int16_t *out, int kind);
void quorva_setContrast(uint16_t value);
void quorva_getContrast(int16_t *out, int kind);
void quorva_setGamma(uint16_t value);
void quorva_getGamma(int16_t *out, int kind);
void quorva_setHue(int16_t value);
void quorva_getHue(int16_t *out, int kind);
void quorva_setSaturation(uint16_t value);
void quorva_getSaturation(int16_t *out, int kind);
void quorva_setSharpness(uint16_t value);
void quorva_getSharpness(int16_t *out, int kind);
/* Colour temperature in kelvin. Does not switch automatic white balance off. */
void quorva_setWhiteBalance(uint16_t kelvin);
void quorva_getWhiteBalance(int16_t *out, int kind);
/* 1 = automatic, 0 = manual, sent as is. */
void quorva_setAutoWhiteBalance(uint8_t mode);
/* true when automatic white balance is on. */
void quorva_getAutoWhiteBalance(bool *on, int kind);
/* manual != 0: automatic focus off, then the absolute position. manual == 0: automatic focus on. */
void quorva_setFocus(uint8_t manual, uint16_t position);
/* true when automatic focus is off (same sense as quorva_setFocus's first argument). */
void quorva_getFocus(bool *manual, int kind);
void quorva_getFocusValue(int16_t *out, int kind);
/* Power-line frequency, raw UVC values: 0 = disabled, 1 = 50 Hz. Other modes send nothing. */
void quorva_setFrequency(int mode);
/* Writes 0 or 1; leaves *mode untouched when the camera reports any other value. */
void quorva_getFrequency(int *mode, int kind);

/* The name-dispatched reader behind the getters: "getBrightness", "getContrast", "getGamma",
 * "getHue", "getSaturation", "getSharpness", "getWhiteBalance", "getAutoWhiteBalance", "getFocus",
 * "getFocusValue", "getFrequency" (exact, case-sensitive). Any other name does nothing. The one-byte
 * controls are written as 0 or 1 (auto white balance, auto focus) or as the raw value (frequency).
 * A NULL name or output does nothing (no request). */
void quorva_getUVCProperty(const char *name, int16_t *out, int kind);

/* ---- The function record ---- */

/* The library's interface as a record of 32 function pointers. The order is part of the ABI: a
 * program compiled against it reaches each operation by its position. */
typedef struct QuorvaApi {
  const uvc_format_desc_t *(*getStreamFormat)(void);
  void (*setStreamFormat)(int format, int width, int height, int fps);
  void (*startStreamming)(uvc_frame_callback_t *frame_cb);
  void (*stopStreamming)(void);
  void (*setStatusCallback)(StatusCallback cb);
  void (*startFocus)(void);
  void (*setBrightness)(int16_t value);
  void (*getBrightness)(int16_t *out, int kind);
  void (*setContrast)(uint16_t value);
  void (*getContrast)(int16_t *out, int kind);
  void (*setGamma)(uint16_t value);
  void (*getGamma)(int16_t *out, int kind);
  void (*setHue)(int16_t value);
  void (*getHue)(int16_t *out, int kind);
  void (*setSaturation)(uint16_t value);
  void (*getSaturation)(int16_t *out, int kind);
  void (*setSharpness)(uint16_t value);
  void (*getSharpness)(int16_t *out, int kind);
  void (*setWhiteBalance)(uint16_t kelvin);
  void (*getWhiteBalance)(int16_t *out, int kind);
  void (*setAutoWhiteBalance)(uint8_t mode);
  void (*getAutoWhiteBalance)(bool *on, int kind);
  void (*setFocus)(uint8_t manual, uint16_t position);
  void (*getFocus)(bool *manual, int kind);
  void (*getFocusValue)(int16_t *out, int kind);
  void (*setAutoExposureLock)(bool lock);
  void (*getAutoExposureLock)(bool *locked);
  void (*setExposure)(int16_t ev);
  void (*getExposure)(int16_t *out, int kind);
  void (*setFrequency)(int mode);
  void (*getFrequency)(int *mode, int kind);
  void (*getFirmwareVersion)(uint8_t out[8]);
} QuorvaApi;

/* Fills every slot of *api. Touches no other state, opens nothing, allocates nothing; may be
 * called any number of times, on any number of records. NULL: does nothing. */
void init_Quorva(QuorvaApi *api);

#ifdef __cplusplus
}
#endif

#endif /* TARQEN_CAM_H */
