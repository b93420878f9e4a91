"""The texts users must see, written out independently of the C++ tables."""
DOWNLOAD = "https://toravine.pt/download"
# The uninstall entry's URLInfoAbout.
ABOUT = "https://toravine.pt/"

USAGE = {
    "en": "Open Toravine.exe without options. To install, choose Install on this computer in the app.",
    "pt": "Abra o Toravine.exe sem opções. Para instalar, escolha Instalar neste computador na app.",
}

ELEVATION_REFUSAL = {
    "en": 'Toravine does not open as administrator. Open Toravine.exe normally (without "Run as administrator"). '
          "If User Account Control (UAC) is turned off, or you are signed in with the built-in Windows "
          "Administrator account, every program runs as administrator: turn UAC on or use another account.",
    "pt": 'O Toravine não abre como administrador. Abra o Toravine.exe normalmente (sem "Executar como '
          'administrador"). Se o Controlo de Conta de Utilizador (UAC) estiver desligado, ou se tiver entrado com '
          "a conta Administrador integrada do Windows, todos os programas correm como administrador: ligue o UAC "
          "ou use outra conta.",
}

INSTALLATION_ONLY = {
    "en": "This Toravine.exe belongs to an installation and only works in the Toravine folder. "
          f"Download Toravine.exe from {DOWNLOAD}.",
}


def open_failure(code):
    return f"Could not open Toravine (code {code}). Download Toravine.exe again from {DOWNLOAD}."


LOCALES = {"en": "C", "pt": "pt_PT.UTF-8"}
