// The services' part of the SERV section of the quick save.
#include <cstring>

#include "hle/ipc.h"
#include "hle/services/services_internal.h"

void services_save_state(StateWriter* w) {
  state_put(w, apt_state(), sizeof(AptState));
  state_put(w, hid_state(), sizeof(HidState));
  state_put(w, ir_state(), sizeof(IrState));
  state_put(w, nfc_state(), sizeof(NfcState));
}

void services_load_state(StateReader* r) {
  AptState apt;
  HidState hid;
  IrState ir;
  NfcState nfc;
  state_get(r, &apt, sizeof apt);
  state_get(r, &hid, sizeof hid);
  state_get(r, &ir, sizeof ir);
  state_get(r, &nfc, sizeof nfc);
  // A parameter longer than its buffer would be copied past it on receive.
  if (r->damaged || apt.parameter_size > sizeof apt.parameter) {
    r->damaged = 1;
    return;
  }
  if (r->check) return;
  *apt_state() = apt;
  *hid_state() = hid;
  *ir_state() = ir;
  *nfc_state() = nfc;
  hid_link_input();
}

void services_reset_for_tests() {
  apt_reset_for_tests();
  cfg_reset_for_tests();
  peripherals_reset_for_tests();
}
