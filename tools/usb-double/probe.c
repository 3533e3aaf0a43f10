/* A small libusb/hidapi client for checking the USB test double.
 * Runs the operations given as arguments in order and prints one line each:
 *   enum                 list devices of a fresh libusb context
 *   open:SERIAL          fresh context, open the 0x5E19 device with that serial, claim interface 0
 *   write:N              bulk OUT of N pattern bytes on 0x01
 *   burst:N              bulk OUT of N bytes (up to 1 MiB) in one transfer, with the time it took
 *   speed                bus speed of the open device (libusb_get_device_speed)
 *   read:MS              bulk IN of up to 1024 bytes on 0x81 with a time-out
 *   check:N              the last read returned the last N bytes written
 *   clear:in|out         clear the halt of an endpoint
 *   close                release, close and exit the context
 *   pause                print "paused" and wait for a line on standard input
 *   hid:VID:PID          hidapi: open, write report 1, read the answer, read again (nothing queued)
 *   node:PATH:N          write N bytes to a node, then read them back one byte per read
 * Build: cc probe.c $(pkg-config --cflags --libs libusb-1.0 hidapi-libusb)
 */
#include <fcntl.h>
#include <hidapi.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static libusb_context *ctx;
static libusb_device_handle *dev;
static unsigned char wbuf[1 << 20], rbuf[1024];
static int wlen, rlen;

static void enumerate(void)
{
    libusb_context *c;
    libusb_device **list;
    if (libusb_init(&c) < 0) { printf("enum init failed\n"); return; }
    ssize_t n = libusb_get_device_list(c, &list);
    printf("enum count=%zd\n", n);
    for (ssize_t i = 0; i < n; i++) {
        struct libusb_device_descriptor dd;
        struct libusb_config_descriptor *cfg;
        char serial[64] = "-";
        libusb_device_handle *h;
        libusb_get_device_descriptor(list[i], &dd);
        if (dd.iSerialNumber && libusb_open(list[i], &h) == 0) {
            libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, (unsigned char *)serial, sizeof serial);
            libusb_close(h);
        }
        printf("dev %04x:%04x serial=%s", dd.idVendor, dd.idProduct, serial);
        if (libusb_get_config_descriptor(list[i], 0, &cfg) == 0) {
            const struct libusb_interface_descriptor *id = &cfg->interface[0].altsetting[0];
            printf(" if=%02x/%02x/%02x", id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol);
            for (int e = 0; e < id->bNumEndpoints; e++)
                printf(" ep=%02x/%d/%d", id->endpoint[e].bEndpointAddress, id->endpoint[e].bmAttributes & 3,
                       id->endpoint[e].wMaxPacketSize);
            libusb_free_config_descriptor(cfg);
        }
        printf("\n");
    }
    libusb_free_device_list(list, 1);
    libusb_exit(c);
}

static void open_serial(const char *want)
{
    libusb_device **list;
    if (dev) libusb_close(dev);
    if (ctx) libusb_exit(ctx);
    dev = NULL;
    libusb_init(&ctx);
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && !dev; i++) {
        struct libusb_device_descriptor dd;
        libusb_device_handle *h;
        unsigned char s[64];
        libusb_get_device_descriptor(list[i], &dd);
        if (dd.idVendor != 0x5E19 || libusb_open(list[i], &h) != 0) continue;
        if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, s, sizeof s) > 0 && !strcmp((char *)s, want))
            dev = h;
        else
            libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    if (!dev) { printf("open notfound\n"); libusb_exit(ctx); ctx = NULL; return; }
    printf("open claim=%s\n", libusb_error_name(libusb_claim_interface(dev, 0)));
}

static void hid(unsigned vid, unsigned pid)
{
    unsigned char report[17] = {1, 5, 5}, in[1100];
    hid_init();
    hid_device *h = hid_open(vid, pid, NULL);
    if (!h) { printf("hid open failed\n"); hid_exit(); return; }
    int w = hid_write(h, report, sizeof report);
    int r = hid_read_timeout(h, in, sizeof in, 2000);
    printf("hid write=%d read=%d data=", w, r);
    for (int i = 0; i < r; i++) printf("%02x", in[i]);
    printf(" again=%d\n", hid_read_timeout(h, in, sizeof in, 200));
    hid_close(h);
    hid_exit();
}

static void node(const char *path, unsigned n)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) { printf("node open failed\n"); return; }
    if (n > 256) n = 0;
    unsigned char out[256], c;
    for (unsigned i = 0; i < n; i++) out[i] = (unsigned char)(0xA0 + i);
    ssize_t w = write(fd, out, n);
    int got = 0, same = 1;
    for (unsigned i = 0; i < n; i++) {
        if (read(fd, &c, 1) != 1) break;
        same &= c == out[i];
        got++;
    }
    printf("node write=%zd reads=%d same=%d empty=%zd\n", w, got, same, read(fd, &c, 1));
    close(fd);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int a = 1; a < argc; a++) {
        char *op = argv[a], *arg = strchr(op, ':');
        if (arg) *arg++ = 0;
        int done = 0, r;
        if (!strcmp(op, "enum")) enumerate();
        else if (!strcmp(op, "open")) open_serial(arg);
        else if (!strcmp(op, "write") && dev) {
            wlen = atoi(arg);
            for (int i = 0; i < wlen; i++) wbuf[i] = (unsigned char)(i * 7 + a);
            r = libusb_bulk_transfer(dev, 0x01, wbuf, wlen, &done, 1000);
            printf("write rc=%s n=%d\n", libusb_error_name(r), done);
        } else if (!strcmp(op, "burst") && dev) {
            struct timespec t0, t1;
            wlen = atoi(arg) > (int)sizeof wbuf ? (int)sizeof wbuf : atoi(arg);
            clock_gettime(CLOCK_MONOTONIC, &t0);
            r = libusb_bulk_transfer(dev, 0x01, wbuf, wlen, &done, 10000);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            printf("burst rc=%s n=%d ms=%.1f\n", libusb_error_name(r), done,
                   (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
        } else if (!strcmp(op, "speed") && dev) {
            printf("speed %d\n", libusb_get_device_speed(libusb_get_device(dev)));
        } else if (!strcmp(op, "read") && dev) {
            r = libusb_bulk_transfer(dev, 0x81, rbuf, sizeof rbuf, &done, atoi(arg));
            rlen = done;
            printf("read rc=%s n=%d\n", libusb_error_name(r), done);
        } else if (!strcmp(op, "check")) {
            int n = atoi(arg);
            printf("check %s\n", rlen == n && n <= wlen && !memcmp(rbuf, wbuf + wlen - n, n) ? "same" : "differ");
        } else if (!strcmp(op, "clear") && dev) {
            r = libusb_clear_halt(dev, !strcmp(arg, "in") ? 0x81 : 0x01);
            printf("clear rc=%s\n", libusb_error_name(r));
        } else if (!strcmp(op, "close") && dev) {
            libusb_release_interface(dev, 0);
            libusb_close(dev);
            libusb_exit(ctx);
            dev = NULL;
            ctx = NULL;
            printf("closed\n");
        } else if (!strcmp(op, "pause")) {
            char line[64];
            printf("paused\n");
            if (!fgets(line, sizeof line, stdin)) return 2;
        } else if (!strcmp(op, "hid")) {
            unsigned vid, pid;
            sscanf(arg, "%x:%x", &vid, &pid);
            hid(vid, pid);
        } else if (!strcmp(op, "node")) {
            char *n = strrchr(arg, ':');
            *n++ = 0;
            node(arg, (unsigned)atoi(n));
        } else {
            printf("skipped %s\n", op);
        }
    }
    return 0;
}
