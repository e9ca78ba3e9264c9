// Resource and control ids shared by patcher.rc and the code (and the end-to-end tests).
#pragma once

#define IDD_LOCATE_FOLDER 101
#define IDI_PATCHER 102
#define IDD_PROGRESS 104

// Locate-folder dialog (template 101).
#define IDC_FOLDER_EDIT 1000
#define IDC_BROWSE 3

// Progress window (template 104).
#define IDC_FILE_PROGRESS 1003
#define IDC_TOTAL_PROGRESS 1004
#define IDC_HEADING 1006
#define IDC_LOG_VIEW 1008
#define IDC_CURRENT_FILE 1011
#define IDC_FILE_COUNT 1012

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
