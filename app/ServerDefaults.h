#pragma once
// The update server the updater talks to unless told otherwise; the update
// server tool listens here by default.

#define UPDATE_SERVER_HOST "127.0.0.1"
#define UPDATE_SERVER_PORT 8570
#define UPDATE_SERVER_HOST_PORT "127.0.0.1:8570"
#define UPDATE_SERVER_PATH "/cgi/u"
#define UPDATE_SERVER_HTTP_URL "http://" UPDATE_SERVER_HOST_PORT UPDATE_SERVER_PATH
#define UPDATE_SERVER_HTTPS_URL "https://" UPDATE_SERVER_HOST_PORT UPDATE_SERVER_PATH
