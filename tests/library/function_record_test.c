/* The function record seen from C: compiled as C11 against the public header, so a C compiler
 * checks the header, and the record's layout is checked member by member. */
#include <stddef.h>
#include <string.h>

#include "function_record_test.h"

/* A table pairs each record member's offset with the function expected there, and the slot check
   compares a freshly filled record with it entry by entry. Another check fills two records over
   different bytes and compares them whole. The session drives the camera through the record's
   pointers alone, with the caller's hooks for frames, events and waiting, and leaves what it read
   in the caller's result. */
typedef void (*AnyFunction)(void);

#define SLOT(member, operation) \
  { offsetof(QuorvaApi, member), (AnyFunction)(operation) }

/* Entries stand in slot order, because an entry's index gives the offset its member must have. */
static const struct {
  size_t offset;
  AnyFunction operation;
} kSlots[] = {
    SLOT(getStreamFormat, quorva_getStreamFormat),
    SLOT(setStreamFormat, quorva_setStreamFormat),
    SLOT(startStreamming, quorva_startStreamming),
    SLOT(stopStreamming, quorva_stopStreamming),
    SLOT(setStatusCallback, quorva_setStatusCallback),
    SLOT(startFocus, quorva_startFocus),
    SLOT(setBrightness, quorva_setBrightness),
    SLOT(getBrightness, quorva_getBrightness),
    SLOT(setContrast, quorva_setContrast),
    SLOT(getContrast, quorva_getContrast),
    SLOT(setGamma, quorva_setGamma),
    SLOT(getGamma, quorva_getGamma),
    SLOT(setHue, quorva_setHue),
    SLOT(getHue, quorva_getHue),
    SLOT(setSaturation, quorva_setSaturation),
    SLOT(getSaturation, quorva_getSaturation),
    SLOT(setSharpness, quorva_setSharpness),
    SLOT(getSharpness, quorva_getSharpness),
    SLOT(setWhiteBalance, quorva_setWhiteBalance),
    SLOT(getWhiteBalance, quorva_getWhiteBalance),
    SLOT(setAutoWhiteBalance, quorva_setAutoWhiteBalance),
    SLOT(getAutoWhiteBalance, quorva_getAutoWhiteBalance),
    SLOT(setFocus, quorva_setFocus),
    SLOT(getFocus, quorva_getFocus),
    SLOT(getFocusValue, quorva_getFocusValue),
    SLOT(setAutoExposureLock, quorva_setAutoExposureLock),
    SLOT(getAutoExposureLock, quorva_getAutoExposureLock),
    SLOT(setExposure, quorva_setExposure),
    SLOT(getExposure, quorva_getExposure),
    SLOT(setFrequency, quorva_setFrequency),
    SLOT(getFrequency, quorva_getFrequency),
    SLOT(getFirmwareVersion, quorva_getFirmwareVersion),
};

int record_slot_count(void) { return (int)(sizeof kSlots / sizeof kSlots[0]); }

int record_first_bad_slot(void) {
  QuorvaApi api;
  AnyFunction slots[32];
  int i;
  /* Comes before the memcpy, which would otherwise read past the record or leave slots unset; 32
     is one past the last valid index. */
  if (sizeof api != sizeof slots) return 32;
  /* A slot that init_Quorva leaves alone then reads as NULL. */
  memset(&api, 0, sizeof api);
  init_Quorva(&api);
  memcpy(slots, &api, sizeof slots);
  for (i = 0; i < record_slot_count(); ++i) {
    /* With 8-byte pointers, entry 3 must sit at offset 24. */
    if (kSlots[i].offset != (size_t)i * sizeof(AnyFunction)) return i;
    if (slots[i] == NULL || slots[i] != kSlots[i].operation) return i;
  }
  return -1;
}

int record_fills_identically(void) {
  QuorvaApi first, second;
  memset(&first, 0, sizeof first);
  /* Unlike the zeros above, so a byte init_Quorva does not write differs between the records. */
  memset(&second, 0xFF, sizeof second);
  init_Quorva(&first);
  init_Quorva(&second);
  init_Quorva(&second);
  return memcmp(&first, &second, sizeof first) == 0;
}

void record_init_only(void) {
  QuorvaApi api;
  init_Quorva(&api);
}

int record_session(const struct RecordHooks *hooks, struct RecordResult *out) {
  QuorvaApi api;
  init_Quorva(&api);
  out->formats = api.getStreamFormat() != NULL;
  api.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30);
  api.setStatusCallback(hooks->status);
  api.startStreamming(hooks->frame);
  /* On this return only out->formats has been written. */
  if (!hooks->wait_streaming()) return 0;
  /* The C++ test compares the control requests from here on as an exact sequence, so reordering
     these calls breaks it. */
  api.setBrightness(12);
  api.getBrightness(&out->brightness, QUORVA_QUERY_CURRENT);
  api.startFocus();
  api.setAutoExposureLock(true);
  api.getAutoExposureLock(&out->locked);
  api.getExposure(&out->exposure_max, QUORVA_QUERY_MAXIMUM);
  api.getFirmwareVersion(out->firmware);
  /* Manual focus at 300, which is 0x012c and goes out low byte first as 2c01. */
  api.setFocus(1, 300);
  api.getFocus(&out->manual, QUORVA_QUERY_CURRENT);
  api.getFocusValue(&out->focus, QUORVA_QUERY_CURRENT);
  api.setFrequency(0);
  api.getFrequency(&out->frequency, QUORVA_QUERY_CURRENT);
  api.stopStreamming();
  return 1;
}
