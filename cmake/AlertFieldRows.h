// The field table's rows as the preprocessor prints them, one a line:
//   KIND NAME COLUMN TYPE PLACE INTERFACE
// (TYPE the store's column type; a stamp has no place nor interface, "-").
// The build (cmake/AlertFields.cmake) and the test scripts (tests/lib.sh)
// read the table so, as the compiler reads it.
#define ALERT_STAMP(Name, Column, SqlType) STAMP Name Column SqlType - -
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) VALUE Name Column integer Place Interface
#define ALERT_TEXT(Name, Column, Place, Interface) TEXT Name Column text Place Interface
#include "AlertFields.def"
