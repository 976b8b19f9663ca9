/* Payload types of the encoder and the decoder (the RTP payload numbers where one exists). */
#ifndef AX_PAYLOAD_TYPE_H
#define AX_PAYLOAD_TYPE_H

typedef enum {
  PT_JPEG = 26,
  PT_H264 = 96,
  PT_H265 = 265,
  PT_MJPEG = 360,
} AX_PAYLOAD_TYPE_E;

#endif
