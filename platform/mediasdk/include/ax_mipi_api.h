/* MIPI CSI receiver: receiver d feeds capture device d. A receiver is reset, then given its
 * lane attribute; a device of a sensor pipe can be enabled only while its receiver is set up. */
#ifndef AX_MIPI_API_H
#define AX_MIPI_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_MIPI_RX_MAX_DEV_NUM 8
#define AX_MIPI_MAX_LANE_NUM 4
#define AX_MIPI_LANE_MAP_NUM 6 /* data lanes, then the clock lane, then one spare */

typedef enum {
  AX_MIPI_LANE_1 = 1,
  AX_MIPI_LANE_2 = 2,
  AX_MIPI_LANE_4 = 4,
} AX_MIPI_LANE_E;

typedef enum {
  AX_MIPI_DATA_RATE_80M = 0, /* 0 lets the receiver follow the sensor */
  AX_MIPI_DATA_RATE_1500M = 1,
  AX_MIPI_DATA_RATE_2500M = 2,
} AX_MIPI_DATA_RATE_E;

typedef enum {
  AX_MIPI_PHY_TYPE_DPHY = 0,
  AX_MIPI_PHY_TYPE_CPHY = 1,
} AX_MIPI_PHY_TYPE_E;

typedef enum {
  AX_MIPI_LANE_COMBO_MODE_0 = 0,
  AX_MIPI_LANE_COMBO_MODE_1 = 1,
} AX_MIPI_LANE_COMBO_MODE_E;

typedef struct {
  AX_MIPI_LANE_E eLaneNum;
  AX_MIPI_DATA_RATE_E eDataRate;
  AX_MIPI_PHY_TYPE_E ePhySel;
  /* Physical lane (0 to 4) of data lanes 0 to eLaneNum-1 in order, then of the clock lane at
   * entry AX_MIPI_MAX_LANE_NUM; entries of unused data lanes are not read. */
  AX_S8 nLaneMap[AX_MIPI_LANE_MAP_NUM];
  AX_MIPI_LANE_COMBO_MODE_E eLaneMode;
} AX_MIPI_RX_ATTR_T;

AX_S32 AX_MIPI_RX_Init(AX_VOID);
AX_S32 AX_MIPI_RX_DeInit(AX_VOID);
AX_S32 AX_MIPI_RX_Reset(AX_U8 nDevId); /* forgets the attribute */
AX_S32 AX_MIPI_RX_SetAttr(AX_U8 nDevId, const AX_MIPI_RX_ATTR_T* ptAttr);

#ifdef __cplusplus
}
#endif

#endif
