/* NPU model runtime: a model file loaded into a handle, an execution context, the description of
 * the model's inputs and outputs, their buffers, and one synchronous run.
 *
 * This runtime runs ONNX models (opset as OpenCV's DNN module reads them). Shapes are the model's
 * own; a symbolic batch dimension counts as 1. A 4-D input of three channels, N,C,H,W (layout 2)
 * or N,H,W,C (layout 1), is described as a packed B,G,R picture (colour space 6): its input
 * buffer holds H x W x 3 bytes and the runtime hands the model R,G,B scaled to [0, 1], the form
 * exported YOLO models take. Outputs are 32-bit floats in the model's own order and shape. */
#ifndef AX_JOINT_API_H
#define AX_JOINT_API_H

#include "ax_npu_cv_kit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  AX_NPU_SDK_EX_HARD_MODE_T eNpuMode;
} AX_JOINT_ADV_INIT_ATTR_T;

typedef AX_VOID* AX_JOINT_HANDLE;
typedef AX_VOID* AX_JOINT_EXECUTION_CONTEXT;

typedef enum {
  AX_JOINT_LAYOUT_UNKNOWN = 0,
  AX_JOINT_LAYOUT_NHWC = 1,
  AX_JOINT_LAYOUT_NCHW = 2
} AX_JOINT_TENSOR_LAYOUT_T;

typedef enum {
  AX_JOINT_MT_UNKNOWN = 0,
  AX_JOINT_MT_PHYSICAL = 1,
  AX_JOINT_MT_VIRTUAL = 2,
  AX_JOINT_MT_OCM = 3
} AX_JOINT_MEMORY_TYPE_T;

typedef enum {
  AX_JOINT_DT_UNKNOWN = 0,
  AX_JOINT_DT_UINT8 = 1,
  AX_JOINT_DT_FLOAT32 = 7
} AX_JOINT_DATA_TYPE_T;

typedef enum {
  AX_JOINT_CS_FEATUREMAP = 0,
  AX_JOINT_CS_NV12 = 4,
  AX_JOINT_CS_BGR = 6,
  AX_JOINT_CS_RGB = 7
} AX_JOINT_COLOR_SPACE_T;

typedef struct {
  AX_JOINT_COLOR_SPACE_T eColorSpace;
  AX_S32 eRtvType;
} AX_JOINT_IO_META_EX_T;

typedef struct {
  AX_CHAR* pName;
  AX_S32* pShape;
  AX_U8 nShapeSize;
  AX_JOINT_TENSOR_LAYOUT_T eLayout;
  AX_JOINT_MEMORY_TYPE_T eMemoryType;
  AX_JOINT_DATA_TYPE_T eDataType;
  AX_JOINT_IO_META_EX_T* pExtraMeta;
  AX_U32 nSize; /* bytes of one buffer */
  AX_U32 nQuantizationValue;
  AX_S32* pStride;
} AX_JOINT_IOMETA_T;

typedef struct {
  AX_JOINT_IOMETA_T* pInputs;
  AX_U32 nInputSize;
  AX_JOINT_IOMETA_T* pOutputs;
  AX_U32 nOutputSize;
  AX_U32 nMaxBatchSize;
  AX_BOOL bDynamicBatchSize;
  AX_S32 eQuantizationType;
  AX_BOOL bFilterMode;
} AX_JOINT_IO_INFO_T;

/* One buffer of a run: 128 bytes. */
typedef struct {
  AX_U32 phyAddr; /* fake physical address of SDK memory */
  AX_VOID* pVirAddr;
  AX_U32 nSize;
  AX_S32* pStride;
  AX_U8 nStrideSize;
  AX_U8 reserved[95]; /* to 128 bytes on 64-bit machines */
} AX_JOINT_IO_BUFFER_T;

typedef struct {
  AX_U32 nWbtIndex;
  AX_U8 reserved[60];
} AX_JOINT_IO_SETTING_T;

typedef struct {
  AX_JOINT_IO_BUFFER_T* pInputs;
  AX_U32 nInputSize;
  AX_JOINT_IO_BUFFER_T* pOutputs;
  AX_U32 nOutputSize;
  AX_U32 nBatchSize;
  AX_JOINT_IO_SETTING_T* pIoSetting;
} AX_JOINT_IO_T;

typedef struct {
  AX_U32 nBatchSize;
  AX_BOOL bNoCacheMem;
} AX_JOINT_EXECUTION_CONTEXT_SETTING_V2_T;

typedef enum {
  AX_JOINT_ABST_DEFAULT = 0,
  AX_JOINT_ABST_CACHED = 1
} AX_JOINT_ALLOC_BUFFER_STRATEGY_T;

AX_S32 AX_JOINT_Adv_Init(const AX_JOINT_ADV_INIT_ATTR_T* pAttr);
AX_S32 AX_JOINT_Adv_Deinit(AX_VOID);

/* Loads a model from the bytes of its file (copied; the caller may free them). */
AX_S32 AX_JOINT_CreateHandle(AX_JOINT_HANDLE* pHandle, const AX_VOID* pData, AX_U32 nDataSize);
AX_S32 AX_JOINT_DestroyHandle(AX_JOINT_HANDLE handle);
AX_S32 AX_JOINT_CreateExecutionContextV2(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT* pContext,
                                         const AX_JOINT_EXECUTION_CONTEXT_SETTING_V2_T* pSetting);
AX_S32 AX_JOINT_DestroyExecutionContext(AX_JOINT_EXECUTION_CONTEXT context);
/* The model's inputs and outputs, owned by the handle (NULL for an unknown handle). */
const AX_JOINT_IO_INFO_T* AX_JOINT_GetIOInfo(AX_JOINT_HANDLE handle);
/* A buffer of SDK memory of the description's size. */
AX_S32 AX_JOINT_AllocBuffer(const AX_JOINT_IOMETA_T* pMeta, AX_JOINT_IO_BUFFER_T* pBuf,
                            AX_JOINT_ALLOC_BUFFER_STRATEGY_T eStrategy);
AX_S32 AX_JOINT_FreeBuffer(AX_JOINT_IO_BUFFER_T* pBuf);
/* Runs the model on the input buffers and writes every output buffer; returns when done. Input
 * buffers must lie in SDK memory with room for the description's size. Runs of one handle are
 * serialised. */
AX_S32 AX_JOINT_RunSync(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT context, AX_JOINT_IO_T* pIo);

#ifdef __cplusplus
}
#endif

#endif
