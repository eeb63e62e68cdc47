// The ids of the dialog's controls, as its template (resources/dialog102.json) gives them.
#pragma once

namespace console {

enum ControlId : int {
    kExitButton = 1,  // the dialog's OK command, "E&xit"
    kLogPane = 1000,
    kDllOpenButton = 1001,
    kDllCloseButton = 1002,
    kGetLastErrorButton = 1003,
    kGetVersionButton = 1004,
    kCreateButton = 1005,
    kCloseButton = 1006,
    kGetDevInfoButton = 1007,
    kGetUnitTypeButton = 1008,
    kGetSwitchValueButton = 1009,
    kGetDirectionsButton = 1010,
    kCurrentEdit = 1011,  // "Current" directions
    kSetDirectionsButton = 1012,
    kNewEdit = 1013,  // "New" directions
    kSetWdtButton = 1014,
    kWdtCycleCombo = 1016,
    kGetWdtStatusButton = 1030,
    kFilterIntervalCombo = 1063,
    kFilterCountCombo = 1068,
    kResetWdtButton = 1089,
    kSetFilterButton = 1090,
    kEventEnableBox = 2006,  // "TRG_Event_Enable"
};

// Each port's row: the id of its control is the base plus the port number (0 for PA to 5 for PF).
enum PortControl : int {
    kDirectionBox = 2000,
    kInputDisplay = 2100,
    kInButton = 2200,
    kOutputEdit = 2300,
    kOutButton = 2400,
    kTimeOverEdit = 2600,
    kTimeOverButton = 2700,
    kModeCombo = 2810,
    kMaskEdit = 2820,
    kDataEdit = 2830,
    kSetTrgButton = 2840,
};

constexpr int PortControlId(PortControl base, int port) {
    return static_cast<int>(base) + port;
}

}  // namespace console
