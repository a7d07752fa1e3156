// Prints the ClientHello that Go's uTLS builds for each named browser fingerprint, so that our
// own hellos can be compared with it field by field. Nothing is sent: the hello is built over an
// unconnected pipe.
//
// Usage: utls_reference [-sni NAME] [-n COUNT] [fingerprint ...]
// Each line: "<fingerprint> <hex of the handshake message, 4-byte header included>".
package main

import (
	"encoding/hex"
	"flag"
	"fmt"
	"net"
	"os"

	tls "github.com/refraction-networking/utls"
)

// The fingerprint names of the "utls" option and the hello each stands for.
var fingerprints = []struct {
	name string
	id   tls.ClientHelloID
}{
	{"chrome", tls.HelloChrome_Auto},
	{"firefox", tls.HelloFirefox_Auto},
	{"safari", tls.HelloSafari_Auto},
	{"edge", tls.HelloEdge_Auto},
	{"ios", tls.HelloIOS_Auto},
	{"randomized", tls.HelloRandomized},
}

func hello(id tls.ClientHelloID, sni string) ([]byte, error) {
	client, server := net.Pipe()
	defer client.Close()
	defer server.Close()
	conn := tls.UClient(client, &tls.Config{ServerName: sni}, id)
	if err := conn.BuildHandshakeState(); err != nil {
		return nil, err
	}
	return conn.HandshakeState.Hello.Raw, nil
}

func main() {
	sni := flag.String("sni", "example.com", "server name to put in the hello")
	count := flag.Int("n", 1, "hellos to print for each fingerprint")
	list := flag.Bool("list", false, "print each fingerprint's name and the concrete hello it maps to")
	flag.Parse()
	wanted := map[string]bool{}
	for _, name := range flag.Args() {
		wanted[name] = true
	}
	found := 0
	for _, f := range fingerprints {
		if len(wanted) > 0 && !wanted[f.name] {
			continue
		}
		found++
		if *list {
			fmt.Printf("%s %s\n", f.name, f.id.Str())
			continue
		}
		for i := 0; i < *count; i++ {
			raw, err := hello(f.id, *sni)
			if err != nil {
				fmt.Fprintf(os.Stderr, "%s: %v\n", f.name, err)
				os.Exit(1)
			}
			fmt.Printf("%s %s\n", f.name, hex.EncodeToString(raw))
		}
	}
	if found != len(wanted) && len(wanted) > 0 {
		fmt.Fprintln(os.Stderr, "unknown fingerprint name")
		os.Exit(2)
	}
}
