"""One end of a Noise_IK_25519_ChaChaPoly_BLAKE2b session, spoken with
python3-dissononce, for the interoperability test of corvane's handshake.

Usage: dissononce_peer.py initiator|responder PRIVATE_HEX [REMOTE_PUBLIC_HEX]

Reads and writes one message per line, in hex, on standard input and
output. The conversation:
  the initiator sends handshake message 1 (payload b"hello from <role>"),
  the responder answers with message 2 (the same kind of payload);
  then each end prints "hash <handshake hash>" and "remote <remote static>";
  then, three times, the initiator sends a transport message and the
  responder answers with the payload reversed, each under its own key.
Exits 1 with a message on standard error on any failure.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2b import Blake2bHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"corvane interop"
ROUNDS = 3


def send(data):
    sys.stdout.write(bytes(data).hex() + "\n")
    sys.stdout.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        raise EOFError("the other end closed")
    return bytes.fromhex(line.strip())


def main(argv):
    role = argv[1]
    initiator = role == "initiator"
    dh = X25519DH()
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(argv[2])))
    rs = PublicKey(bytes.fromhex(argv[3])) if initiator else None
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2bHash()), dh)
    hs.initialize(IKHandshakePattern(), initiator, PROLOGUE, s=s, rs=rs)
    payload = b"hello from " + role.encode()
    if initiator:
        buf = bytearray()
        hs.write_message(payload, buf)
        send(buf)
        got = bytearray()
        states = hs.read_message(receive(), got)
        send_cs, recv_cs = states
    else:
        got = bytearray()
        hs.read_message(receive(), got)
        buf = bytearray()
        states = hs.write_message(payload, buf)
        send(buf)
        recv_cs, send_cs = states
    sys.stdout.write("payload " + bytes(got).hex() + "\n")
    sys.stdout.write("hash " + bytes(hs.symmetricstate.get_handshake_hash()).hex() + "\n")
    sys.stdout.write("remote " + hs.rs.data.hex() + "\n")
    sys.stdout.flush()
    for i in range(ROUNDS):
        if initiator:
            send(send_cs.encrypt_with_ad(b"", b"transport message %d" % i))
            reply = recv_cs.decrypt_with_ad(b"", receive())
            if reply != (b"transport message %d" % i)[::-1]:
                raise ValueError("unexpected reply %r" % reply)
        else:
            message = recv_cs.decrypt_with_ad(b"", receive())
            send(send_cs.encrypt_with_ad(b"", bytes(message[::-1])))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as exc:  # every failure is the test's to report
        sys.stderr.write("dissononce_peer: %s: %s\n" % (type(exc).__name__, exc))
        sys.exit(1)
