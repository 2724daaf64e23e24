"""The pause on a terminal (a console under Windows, where wine gives the program one on a
pseudo-terminal): after the run it waits for a key typed there, takes it and wipes its
prompt, which goes through standard output. The screens, which end on a key left
waiting, are tested on a terminal emulator (tests/pty); wine's console shows no key
waiting until a program reads one, so they are not run under wine."""
from harness import Case

PAUSE = b"Press any key to continue..." + b"\r" + b" " * 36 + b"\r"

CASES = [
    Case("-p waits for a key after a run and wipes its prompt",
         ["-s{d}{sep}a", "-m:text", "find:b", "-p"], files={"a": b"abc"}, keys=b"k",
         stdout=b"000001\n" + PAUSE),
    Case("-p after a change run: the key is read once the result is placed",
         ["-s{d}{sep}a", "-m:text", "change:b", "to:xy", "-p"], files={"a": b"abc"},
         keys=b"\r", stdout=b"         hex address [0X0001]\r\nb => xy\n"
         b"Last changes at the offset [0x1]\nResult was saved at {d}{sep}a\n" + PAUSE,
         after={"a": b"axyc"}),
]
