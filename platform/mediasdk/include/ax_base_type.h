/* Basic types, status codes and module ids of the media SDK stand-in.
 *
 * Every call answers AX_SUCCESS (0) or a status built by AX_DEF_ERR: the top bit set, the module
 * id in bits 16-23 and one of the AX_ERR_ codes below in the low byte, so a status prints as
 * eight hexadecimal digits (0x800D0027 is an IVPS time-out). */
#ifndef AX_BASE_TYPE_H
#define AX_BASE_TYPE_H

#include <stdint.h>

typedef uint8_t AX_U8;
typedef uint16_t AX_U16;
typedef uint32_t AX_U32;
typedef uint64_t AX_U64;
typedef int8_t AX_S8;
typedef int16_t AX_S16;
typedef int32_t AX_S32;
typedef int64_t AX_S64;
typedef float AX_F32;
typedef double AX_F64;
typedef char AX_CHAR;
typedef void AX_VOID;
typedef AX_S32 AX_BOOL;

#define AX_FALSE 0
#define AX_TRUE 1
#define AX_SUCCESS 0

/* Media-module ids; also the module field of every status. */
typedef enum {
  AX_ID_MIN = 0, /* none: software */
  AX_ID_SYS = 1,
  AX_ID_POOL = 2,
  AX_ID_VO = 3,
  AX_ID_ISP = 4,
  AX_ID_MIPI = 5,
  AX_ID_VENC = 7,
  AX_ID_VDEC = 8,
  AX_ID_JENC = 9,
  AX_ID_JDEC = 10,
  AX_ID_NPU = 11,
  AX_ID_JOINT = 12,
  AX_ID_IVPS = 13,
  AX_ID_SNS = 14,
  AX_ID_VIN = 17,
  AX_ID_BUTT = 32
} AX_MOD_ID_E;

/* Low byte of a status. */
typedef enum {
  AX_ERR_INVALID_ID = 0x02,    /* no such pool, block, handle */
  AX_ERR_INVALID_GRPID = 0x03, /* group number out of range */
  AX_ERR_INVALID_CHNID = 0x04, /* channel number out of range */
  AX_ERR_NOT_SUPPORT = 0x08,   /* format or operation this SDK does not do */
  AX_ERR_ILLEGAL_PARAM = 0x0A, /* a parameter out of range or inconsistent */
  AX_ERR_NULL_PTR = 0x0B,
  AX_ERR_BAD_ADDR = 0x0C,  /* memory not known to the SDK, or too small */
  AX_ERR_NOT_INIT = 0x10,  /* module not initialised */
  AX_ERR_EXIST = 0x12,     /* already created or bound */
  AX_ERR_UNEXIST = 0x13,   /* not created or not bound */
  AX_ERR_NOT_PERM = 0x14,  /* not allowed in the current state (group stopped...) */
  AX_ERR_BUSY = 0x15,      /* resources still in use */
  AX_ERR_NOMEM = 0x18,     /* out of memory or fake physical address space */
  AX_ERR_NOBUF = 0x19,     /* no free block */
  AX_ERR_BUF_EMPTY = 0x1A, /* nothing to take (non-waiting call) */
  AX_ERR_BUF_FULL = 0x1B,  /* no room (non-waiting call) */
  AX_ERR_TIMED_OUT = 0x27,
  AX_ERR_FLOW_END = 0x28, /* a waiting call ended by stop, destroy or exit */
  AX_ERR_UNKNOWN = 0x29   /* internal failure */
} AX_ERR_CODE_E;

#define AX_DEF_ERR(mod, code) ((AX_S32)(0x80000000u | ((AX_U32)(mod) << 16) | (AX_U32)(code)))

#endif
