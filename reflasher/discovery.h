// Finding a payload from its wf status broadcast: the model names and the sender's address
// text, beside the frame collector of frame_scanner.h. Pure; used by the window.
#pragma once

#include <QHostAddress>
#include <QString>

#include "reflasher/frame_scanner.h"

namespace reflasher {

// The model named by the device-info message's model code (its firmware package stem);
// "unknow" for codes no model has.
QString modelName(char code);

// A datagram sender as the address field shows it: the part behind the last colon, so an
// IPv4 address mapped into IPv6 shows in its dotted form.
QString senderText(const QHostAddress& sender);

}  // namespace reflasher
