// The tray's connect entry follows the connection.
#pragma once

#include "platform/app_handle.h"

namespace korvanta {

// "Отключить" while connected, else "Подключить"; does nothing while there is no tray.
void update_tray_label(AppHandle& app, bool connected);

}  // namespace korvanta
