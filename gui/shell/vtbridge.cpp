/*
 * Carries the engine's calls to the user: errors and questions become message boxes, and progress
 * goes to a modal dialog. InitProgress sets progressDialog for the time a batch item runs, and
 * Progress, Operation and CommitReturned do nothing without it. Message ids are looked up in the
 * GUI table, while error codes go through the engine's own texts and FormatError. For a
 * cluster-size change, WatchFreedSpace must be called before the commit, so that CommitReturned
 * can compare the used sectors afterwards.
 */
#include "gui/shell/vtbridge.h"

#include <cstring>
#include <vector>

#include "engine/core/kernel/progress.h"
#include "engine/core/msgs/btformat.h"
#include "engine/core/msgs/errtext.h"
#include "gui/dialogs/cibase.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/guimsg.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "gui/dialogs/vmodelqt.h"

namespace {

const char* Msg(int id) { return guiMsgText(MsgId{id}); }

// Kind 0 and unknown kinds give no icon. MessageBox and OKCancel turn away kinds above 3 before
// they get here; YesNo doesn't.
unsigned IconOf(uint32_t kind) {
  switch (kind) {
    case 1: return MB_ICONINFORMATION;
    case 2: return MB_ICONEXCLAMATION;
    case 3: return MB_ICONQUESTION;
    default: return 0;
  }
}

}  // namespace

// The room for a formatted error is the longest error text plus 500 characters for the arguments
// filled in.
VTCPPB_UIBRIDGE::VTCPPB_UIBRIDGE(PREFERENCES* prefs)
    : UIBRIDGE(prefs), bufferRoom_(ksLongestErrorString() + 500) {}

VTCPPB_UIBRIDGE::~VTCPPB_UIBRIDGE() = default;

QString VTCPPB_UIBRIDGE::GetString(int id) { return QString::fromUtf8(Msg(id)); }

QString VTCPPB_UIBRIDGE::GetErrorString(int code) {
  return QString::fromLatin1(ksGetErrorString(ErrCode{code}));
}

std::string VTCPPB_UIBRIDGE::FormatError(int code, uint32_t kind, uint32_t a, uint32_t b) {
  const char* text = ksGetErrorString(ErrCode{code});
  // Without arguments the text skips the formatter, so a percent sign in it stays as it is.
  if (kind == 0) return std::string(text).substr(0, bufferRoom_);
  std::vector<BtArg> args{BtArg(a)};
  if (kind >= 2) args.emplace_back(b);
  std::string out;
  btFormat(&out, text, args, bufferRoom_);
  return out;
}

// The bridge takes the title first, but the application's MessageBox takes the text first, hence
// the swapped order. A kind above 3 shows nothing.
int VTCPPB_UIBRIDGE::MessageBox(uint32_t titleId, uint32_t textId, uint32_t kind) {
  if (kind > 3) return 0;
  Application()->MessageBox(GetString(static_cast<int>(textId)), GetString(static_cast<int>(titleId)),
                            MB_OK | IconOf(kind));
  return 0;
}

// A kind above 3 counts as a refusal without asking, so the caller doesn't go ahead on a question
// nobody saw.
int VTCPPB_UIBRIDGE::OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind) {
  if (kind > 3) return UIBRIDGE_NO;
  const int r = Application()->MessageBox(GetString(static_cast<int>(textId)), GetString(static_cast<int>(titleId)),
                                          MB_OKCANCEL | IconOf(kind));
  return r == IDOK ? UIBRIDGE_YES : UIBRIDGE_NO;
}

int VTCPPB_UIBRIDGE::YesNo(uint32_t titleId, uint32_t textId, int, uint32_t kind) {
  const int r = Application()->MessageBox(GetString(static_cast<int>(textId)), GetString(static_cast<int>(titleId)),
                                          MB_YESNO | IconOf(kind));
  return r == IDYES ? UIBRIDGE_YES : UIBRIDGE_NO;
}

int VTCPPB_UIBRIDGE::DisplayError(int code, uint32_t, uint32_t kind, uint32_t a, uint32_t b) {
  const QString text = GetString(1100) + QString::number(code) + QLatin1Char('\n') +
                       QString::fromLatin1(FormatError(code, kind, a, b).c_str());
  Application()->MessageBox(text, GetString(1094), MB_OK | MB_ICONERROR);
  return 0;
}

// The array, count and answer are used by fixDialog alone. The plain question leaves them
// untouched and reports the choice by its return value: 1 for Yes, 0 for No.
int VTCPPB_UIBRIDGE::GetFixOption(int code, uint32_t, uint32_t kind, uint32_t a, uint32_t b, uint32_t* array,
                                  uint32_t count, uint32_t* answer) {
  const std::string formatted = FormatError(code, kind, a, b);
  if ((code == 501 || code == 1609) && fixDialog) return fixDialog(code, formatted, array, count, answer);
  const QString text = GetString(1099) + QString::number(code) + QStringLiteral(":   ") +
                       QString::fromLatin1(formatted.c_str()) + GetString(1135);
  const int r = Application()->MessageBox(text, QStringLiteral("Error"), MB_YESNO | MB_ICONERROR);
  return r == IDYES ? 1 : 0;
}

void VTCPPB_UIBRIDGE::DisplayFixedStatus(int, int) {}

// The result depends on the item: a batch gives UIBRIDGE_YES or UIBRIDGE_NO from the dialog's
// outcome, any other item gives its own Execute code.
int VTCPPB_UIBRIDGE::InitProgress(CIBASE* item) {
  if (!item) return 0;
  if (item->ucType == CI_TYPE_BATCH) {
    auto* dlg = new TdlgProgress(item);
    // Set before ShowModal, since calls to Progress and Operation made while the dialog is up find
    // it through this pointer.
    progressDialog = dlg;
    currentItem = item;
    const int result = dlg->ShowModal();
    // Cleared before the dialog is freed, so that a late call returns early instead of touching a
    // dead dialog.
    progressDialog = nullptr;
    dlg->Free();
    return result == mrOk ? UIBRIDGE_YES : UIBRIDGE_NO;
  }
  const int rc = item->Execute();
  // Code 7 goes back to the caller without an error box, as 0 does.
  if (rc != 0 && rc != 7) DisplayError(rc, 96, 0, 0, 0);
  return rc;
}

// Bit 0 of cancel says that the work may be cancelled now, bit 1 that info holds new values for
// the bars. With 3 the button is enabled and the bars move; with 1 the bars stay as they are.
int VTCPPB_UIBRIDGE::Progress(progress_info_tag* info, uint32_t cancel) {
  TdlgProgress* dlg = progressDialog;
  if (!dlg || !info) return 0;
  // Lets a waiting click on Cancel arrive before Cancelled is asked; the engine's work would
  // otherwise hold up the dialog's events.
  Application()->ProcessMessages();
  if (!dlg->Cancelled()) {
    dlg->btnCancel->setEnabled((cancel & 1) != 0);
    if (cancel & 2) {
      dlg->SetOverall(info->bPercent);
      // SetSubBar counts the bars from 1, the info arrays from 0.
      for (int i = 0; i < 4; ++i) dlg->SetSubBar(i + 1, info->bSubPercent[i], info->ulSubText[i]);
    }
    Application()->ProcessMessages();
  }
  // Cancelled is asked again because the message handling just above may have delivered the click.
  if (!dlg->Cancelled() && info->bPercent >= 100) {
    dlg->btnOK->setEnabled(false);
    dlg->btnCancel->setEnabled(false);
    dlg->SetOverall(100);
    for (int i = 0; i < 4; ++i) {
      dlg->pnlProgBar[i]->hide();
      dlg->lblProgBar[i]->hide();
    }
    // The space a cluster-size change recovered is known only once the
    // commit has returned and the model has been read again.
    dlg->lblProgBar[1]->setText(GetString(1124));
    dlg->lblProgBar[1]->show();
    Application()->ProcessMessages();
  }
  // A cancel takes effect only on a call that allows it. With bit 0 clear the engine is told to go
  // on, and the dialog's cancelled state is met again by a later call.
  if (dlg->Cancelled()) return (cancel & 1) ? UIBRIDGE_NO : 0;
  return 0;
}

QString VTCPPB_UIBRIDGE::FSTypeName(uint8_t t) {
  switch (t) {
    case 0: return GetString(1128);
    case 1: return QStringLiteral("FAT");
    case 2: return QStringLiteral("Xenix");
    case 3: return GetString(1105);
    case 4: return QStringLiteral("NTFS");
    case 5: return GetString(1101);
    case 6: return QStringLiteral("EPBR");
    case 7: return QStringLiteral("HPFS");
    case 8: return QStringLiteral("BADMBR");
    case 9: return QStringLiteral("Ext2");
    case 10: return GetString(1079);
    case 11: return QStringLiteral("Linux");
    case 12: return QStringLiteral("LSWAP");
    case 13: return QStringLiteral("FAT32");
    case 14: return QStringLiteral("DAZize");
    case 15: return QStringLiteral("NetWare");
    case 16: return GetString(1117);
    default: return QString();
  }
}

// Class 3 has no case of its own and gets the same default text as unknown values.
QString VTCPPB_UIBRIDGE::PartClassName(uint32_t cls) {
  switch (cls) {
    case 0: return GetString(1116);
    case 1: return GetString(1118);
    case 2: return GetString(1102);
    case 4: return GetString(1110);
    default: return GetString(1115);
  }
}

// The before state supplies the six common arguments, and each operation adds what it needs from
// the after state. Their order must agree with the conversions in the message texts.
QString VTCPPB_UIBRIDGE::DescribeOperation(const current_op_tag& op) {
  const current_op_state_tag& o = op.before;
  const current_op_state_tag& n = op.after;
  const double bps = static_cast<double>(o.ulBytesPerSect);
  // Sectors to megabytes, in floating point so that large counts don't overflow: 2048000 sectors
  // of 512 bytes give 2000 * 512 / 1024 = 1000.
  auto mb = [bps](uint32_t sects) { return static_cast<double>(sects) / 1024.0 * bps / 1024.0; };
  // The length is bounded by the stored size and by 255, so a label without an ending zero is not
  // read past its end.
  const std::string label(o.label.szLabel, strnlen(o.label.szLabel, std::min<size_t>(o.label.ulSize, 255)));
  const std::string fsName = FSTypeName(o.bFsType).toStdString();
  const std::string clsName = PartClassName(o.ulPartClass).toStdString();
  const int disk = o.usDiskPlusOne;
  const double size = mb(o.ulNumSects);
  const std::string newLabel(n.label.szLabel, strnlen(n.label.szLabel, std::min<size_t>(n.label.ulSize, 255)));
  const std::string newFs = FSTypeName(n.bFsType).toStdString();
  std::vector<BtArg> args{BtArg(o.cDriveLetter), BtArg(label), BtArg(fsName), BtArg(clsName), BtArg(size),
                          BtArg(disk)};
  int id = 1127;
  switch (op.usOpType) {
    case 2: id = 1084; args.emplace_back(static_cast<int>(n.usDiskPlusOne)); break;
    case 3: id = 1085; break;
    case 4: id = 1090; break;
    case 5: id = 1104; args.emplace_back(newLabel); args.emplace_back(newFs); break;
    case 6: id = 1122; args.emplace_back(newLabel); break;
    case 9: id = 1119; args.emplace_back(mb(n.ulNumSects)); break;
    case 10: id = 1111; args.emplace_back(mb(n.ulBytesPerSect)); break;
    case 11: id = 1112; args.emplace_back(mb(n.ulBytesPerSect)); break;
    case 12: id = 1113; args.emplace_back(mb(n.ulBytesPerSect)); args.emplace_back(mb(n.ulNumSects)); break;
    case 13: id = 1114; args.emplace_back(mb(n.ulBytesPerSect)); args.emplace_back(mb(n.ulNumSects)); break;
    case 14: id = 1121; break;
    case 15: id = 1106; break;
    case 16: id = 1125; break;
    case 17: id = 1081; args.emplace_back(n.cDriveLetter); break;
    case 18: id = 1120; break;
    case 19: id = 1123; break;
    case 20: id = 1083; args.emplace_back(newFs); break;
    // This text takes just the old and the new letter, so the common arguments are replaced, not
    // extended.
    case 21: id = 1082; args = {BtArg(o.cDriveLetter), BtArg(n.cDriveLetter)}; break;
    // An unknown operation keeps message 1127, which is formatted without arguments.
    default: args.clear(); break;
  }
  std::string out;
  btFormat(&out, Msg(id), args);
  return QString::fromLatin1(out.c_str());
}

// Type 0 stands for no particular operation: the label gets a general text and the memo stays
// empty. Other types show their number, the count and the description.
int VTCPPB_UIBRIDGE::Operation(current_op_tag* op) {
  TdlgProgress* dlg = progressDialog;
  if (!dlg || !op) return 0;
  if (op->usOpType == 0) {
    dlg->lblOpLabel->setText(GetString(1078));
  } else {
    dlg->lblOpLabel->setText(QString::fromLatin1(
        btFormatText(Msg(1089), static_cast<int>(op->usOpNum), static_cast<int>(op->usOpCount)).c_str()));
  }
  dlg->mmoOperation->clear();
  if (op->usOpType != 0) dlg->mmoOperation->appendPlainText(DescribeOperation(*op));
  // Paints the new texts now, before control returns to the engine.
  Application()->ProcessMessages();
  return 0;
}

void VTCPPB_UIBRIDGE::WatchFreedSpace(int disk, uint32_t start, uint32_t usedSects) {
  reportFreedSpace = 1;
  freedDisk = disk;
  freedStart = start;
  usedSectsBefore = usedSects;
}

// Needs the progress dialog still open and the model already reloaded. It overwrites the text that
// Progress put in the second bar's label at 100 percent.
void VTCPPB_UIBRIDGE::CommitReturned(int result) {
  TdlgProgress* dlg = progressDialog;
  const int disk = freedDisk;
  freedDisk = -1;  // one report for one planned change
  if (result != 0 || !dlg || !reportFreedSpace || disk < 0 || !gEngine) return;
  VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(disk));
  VPartition* p = nullptr;
  for (int i = 0; d && i < d->GetPartitionCount(); ++i) {
    VPartition* q = d->GetPartition(static_cast<uint16_t>(i));
    // Found by its start sector, not by its index. Free and extended entries are passed over, as
    // they have no used sectors of their own to compare.
    if (q->Start() == freedStart && !q->IsFree() && !q->IsExtended()) p = q;
  }
  if (!p || !p->fs) return;
  const int32_t now = p->fs->GetUsedSects();
  // A negative count, or one that hasn't fallen, leaves the label as it was; this also keeps the
  // unsigned subtraction below from wrapping.
  if (now < 0 || static_cast<uint32_t>(now) >= usedSectsBefore) return;
  // Widened before multiplying, because 8388608 sectors of 512 bytes already exceed 32 bits. A
  // fall from 1000000 to 900000 sectors gives 51200000 bytes.
  const uint64_t bytes = static_cast<uint64_t>(usedSectsBefore - static_cast<uint32_t>(now)) * 512;
  dlg->lblProgBar[1]->setText(QString(11, QLatin1Char(' ')) + FormatThousands(bytes) + GetString(1080));
  dlg->lblProgBar[1]->show();
}
