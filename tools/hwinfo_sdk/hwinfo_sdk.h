// The sensor SDK stand-in: a shared library with one C export per ordinal.
// Callers bind the exports by name (zl_sdk_ordinal_<N>) in place of
// ordinals and must serialise every call, as the SDK requires.
#ifndef ZL_HWINFO_SDK_H
#define ZL_HWINFO_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One reading as the reading export fills it: 464 bytes, fixed offsets,
// little-endian. Text fields are UTF-8, NUL-padded when shorter.
typedef struct ZlSdkReading {
  uint32_t present;
  uint32_t reserved0;
  double value;
  char unit[32];
  uint32_t sensor_kind;
  uint8_t reserved1[8];
  char sensor_name[128];
  char sensor_name_alt[128];
  uint32_t reading_code;
  uint32_t core_index;
  uint32_t thread_index;
  char label[128];
  uint32_t reserved2;
  uint32_t reading_subtype;
} ZlSdkReading;

#define ZL_SDK_EXPORT __attribute__((visibility("default")))

// 594: initialise; 0 = success.
ZL_SDK_EXPORT int32_t zl_sdk_ordinal_594(uint32_t flags);
// 631: de-initialise.
ZL_SDK_EXPORT void zl_sdk_ordinal_631(void);
// 197: number of sensors found by the last refresh.
ZL_SDK_EXPORT int32_t zl_sdk_ordinal_197(void);
// 715: refresh every sensor value.
ZL_SDK_EXPORT void zl_sdk_ordinal_715(void);
// 453: per-sensor call made before a sensor's name and readings are read.
ZL_SDK_EXPORT void zl_sdk_ordinal_453(int32_t sensor_index);
// 965: the sensor's name into buffer, NUL-terminated when it fits.
ZL_SDK_EXPORT void zl_sdk_ordinal_965(int32_t sensor_index, char* buffer, uint32_t buffer_len);
// 216: one reading; non-zero when the (type, sensor, index) slot exists.
ZL_SDK_EXPORT int32_t zl_sdk_ordinal_216(uint32_t reading_type, int32_t sensor_index, uint32_t reading_index,
                                         ZlSdkReading* record);

// Not an ordinal: the flags of the last initialisation call.
ZL_SDK_EXPORT uint32_t zl_sdk_last_init_flags(void);

// Not an ordinal: how often an ordinal's export was called since the
// library was loaded, for one sensor index or, with -1, in all.
ZL_SDK_EXPORT uint64_t zl_sdk_call_count(uint32_t ordinal, int32_t sensor_index);

#ifdef __cplusplus
}
#endif

#endif
