// A Go net/http server that answers one path with fixed bytes and fixed header fields: the
// peer keln-core's state route is measured against.
//
//	state-server ADDRESS PATH HEADERS_FILE BODY_FILE
//
// HEADERS_FILE holds "Name: value" lines; Date and Content-Length are the server's own.
// Prints "listening ADDRESS" once it accepts connections.
package main

import (
	"bufio"
	"fmt"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
)

type field struct{ name, value string }

func readFields(path string) ([]field, error) {
	file, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer file.Close()
	var fields []field
	lines := bufio.NewScanner(file)
	for lines.Scan() {
		name, value, found := strings.Cut(lines.Text(), ": ")
		if !found {
			return nil, fmt.Errorf("%s: not a header line: %q", path, lines.Text())
		}
		fields = append(fields, field{name, value})
	}
	return fields, lines.Err()
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: state-server ADDRESS PATH HEADERS_FILE BODY_FILE")
		os.Exit(2)
	}
	address, path := os.Args[1], os.Args[2]
	fields, err := readFields(os.Args[3])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	body, err := os.ReadFile(os.Args[4])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	length := strconv.Itoa(len(body))

	mux := http.NewServeMux()
	mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			http.Error(w, "Method not allowed", http.StatusMethodNotAllowed)
			return
		}
		header := w.Header()
		for _, f := range fields {
			header.Set(f.name, f.value)
		}
		header.Set("Content-Length", length)
		w.Write(body)
	})
	listener, err := net.Listen("tcp4", address)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("listening", listener.Addr())
	if err := http.Serve(listener, mux); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
