/* Records shared by every module of the media SDK stand-in: pixel formats, the video frame and
 * module channels.
 *
 * Pixel conventions: strides count pixels, not bytes. Semi-planar YUV 4:2:0 (formats 1 and 2)
 * keeps its interleaved chroma plane at u64PhyAddr[1] / u64VirAddr[1]; when plane 1 is not given
 * (both 0) it follows the luma plane at stride x height. The stride of plane 1 counts luma
 * pixels, like plane 0's (0: the same as plane 0). */
#ifndef AX_GLOBAL_TYPE_H
#define AX_GLOBAL_TYPE_H

#include "ax_base_type.h"

typedef enum {
  AX_FORMAT_INVALID = 0,
  AX_FORMAT_YUV420_SEMIPLANAR = 1,       /* NV12: Y plane, then U,V pairs at half size */
  AX_FORMAT_YUV420_SEMIPLANAR_VU = 2,    /* NV21: V,U pairs */
  AX_FORMAT_YUV422_INTERLEAVED_YUYV = 4, /* packed Y0 U Y1 V */
  AX_FORMAT_BAYER_RAW_8BPP = 16,
  AX_FORMAT_BAYER_RAW_10BPP = 17,
  AX_FORMAT_BAYER_RAW_12BPP = 18,
  AX_FORMAT_BAYER_RAW_14BPP = 19,
  AX_FORMAT_BAYER_RAW_16BPP = 20,
  AX_FORMAT_BGR888 = 65,   /* packed bytes B,G,R */
  AX_FORMAT_RGBA8888 = 73, /* overlay bitmap: one 32-bit word per pixel, A,B,G,R from the most
                            * significant byte down, that is bytes R,G,B,A in memory */
  AX_FORMAT_RGB888 = 83,   /* packed bytes R,G,B */
  AX_FORMAT_YUV400 = 84,   /* Y8: luma only */
  AX_FORMAT_BUTT
} AX_IMG_FORMAT_E;

typedef AX_U32 AX_POOL;
typedef AX_U32 AX_BLK;
#define AX_INVALID_POOLID ((AX_POOL)-1)
#define AX_INVALID_BLOCKID ((AX_BLK)-1)
/* Block ids are never 0, so a zeroed u32BlkId entry means "no block". */

typedef struct {
  AX_U32 u32Width;
  AX_U32 u32Height;
  AX_IMG_FORMAT_E enImgFormat;
  AX_U32 u32PicStride[3]; /* pixels per line of each plane */
  AX_U64 u64PhyAddr[3];   /* fake 32-bit physical addresses */
  AX_U64 u64VirAddr[3];   /* this process's addresses of the same memory */
  AX_BLK u32BlkId[3];     /* pool block behind each plane, 0 for none */
  AX_U32 u32FrameSize;    /* bytes */
  AX_U64 u64PTS;          /* microseconds */
  AX_U64 u64SeqNum;
  AX_U64 u64UserData;
  AX_U32 u32FrameFlag;
} AX_VIDEO_FRAME_T;

/* A video frame as the encoder, the decoder and the capture pipe exchange it. Records that carry
 * more (the capture frame) begin with this one. */
typedef struct {
  AX_VIDEO_FRAME_T stVFrame;
  AX_POOL u32PoolId;
  AX_MOD_ID_E enModId;
  AX_BOOL bEof;
} AX_VIDEO_FRAME_INFO_T;

/* One channel of one module: the two ends of a binding. */
typedef struct {
  AX_MOD_ID_E enModId;
  AX_S32 s32GrpId;
  AX_S32 s32ChnId;
} AX_MOD_INFO_T;

#endif
