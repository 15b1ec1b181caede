/*
 * Sets the tray's label entry text from the connection state.
 */
#include "tray/tray_label.h"

namespace korvanta {

void update_tray_label(AppHandle& app, bool connected) {
  app.set_tray_label(connected ? "Отключить" : "Подключить");
}

}  // namespace korvanta
