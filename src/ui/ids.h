// Resource and control ids shared by the resource script, the dialog
// procedures and the run.
#pragma once

#define IDI_APP 101
#define IDD_PROGRESS 102
#define IDD_DETAILS 103
#define IDD_SHARED_FILE 105
#define IDI_CHECK 111
#define IDB_PICTURE 113

#define IDC_DETAILS 1000
#define IDC_SUMMARY 1001
#define IDC_QUESTION 1003
#define IDC_ANSWER_YES 1005
#define IDC_ANSWER_NO 1006
#define IDC_ANSWER_YES_TO_ALL 1007
#define IDC_ANSWER_NO_TO_ALL 1008
#define IDC_DETAILS_TEXT 1009
#define IDC_MARK_REGISTRY 1010
#define IDC_MARK_DIRECTORIES 1011
#define IDC_MARK_FILES 1012
#define IDC_MARK_BACKUPS 1013
#define IDC_MARK_SHARED 1014
#define IDC_STATUS 1016
#define IDC_CLOSE 1017
