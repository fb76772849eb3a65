// The plug-in package updates: the list of models whose version
// announcements the host follows (subscribed on the board's broker as
// "so_server" and on the cloud broker), the list and announcement handlers,
// and the update task that downloads, verifies, unpacks and records a
// package. Threads: the subscription walk, the receive thread (which runs
// every handler and update, one at a time) and the broker's callback that
// queues; any thread may register a model.
#pragma once

#include <string>
#include <vector>

#define SO_LIB_DIR "/data/domivault/data/lib"
#define SO_DATA_DIR "/data/domivault/data"
#define SO_TEMP_DIR "/data/domivault/data/so_file/temp"
// Bounds of what one model may announce: numbers it follows, and numbers
// one list payload may add.
#define SO_NUMBERS_MAX 64
#define SO_LIST_PAYLOAD_MAX 16
// Announcement numbers: 0 to this.
#define SO_NUMBER_LIMIT 999999999
// Received messages waiting for the receive thread.
#define SO_RX_MAX 64

// Starts the refresh threads. 0 or -1.
int orvi_so_refresh_server(void);

// Registers a model and announcement numbers it has (duplicates and numbers
// beyond the bounds ignored). 0, or -1 for a model id that cannot name a
// topic and a plug-in.
int so_mqtt_sub_list_add(const char *mid, const std::vector<int> &numbers);

// The local receive callback: copies topic and payload and queues them.
void local_so_env_receiver(const char *topic, const char *payload);

// ---- The pieces, for the tests --------------------------------------------------------

// The topic's parts "firmware/<mid>_<code>/<number>": false unless each
// part has the alphabet and length a topic of ours has.
bool so_topic_split(const std::string &topic, std::string &mid, std::string &code, std::string &number);
// The MD5 digest after "?m=" in `url` (32 hexadecimal digits). False without.
bool so_url_md5(const std::string &url, std::string &md5);
// Whether an announcement's extension text targets this host (home MAC,
// hardware version).
bool so_extension_check(const std::string &extension, const std::string &mac, const std::string &hidver);
// The topics the next walk would subscribe, their flags set (the walk
// itself subscribes them).
std::vector<std::string> so_sub_collect(void);
// Handles one received message as the receive thread does.
void so_message_handle(const std::string &topic, const std::string &payload);
// The update task: 0 when the package was installed and recorded.
int soFile_update_task(const std::string &mid, const std::string &ver_now, const std::string &ver_new,
                       const std::string &url, const std::string &specialVer);
// Installs a downloaded package (host path). 0 or -1.
int so_file_update_handle(const std::string &path, const std::string &mid, const std::string &specialVer);
// Empties the model list (tests).
void so_sub_list_reset(void);

typedef struct orvi_so_update_ops_s {
    int (*refresh_server)(void);
} orvi_so_update_ops_t;

// The plug-in update service itself.
extern const orvi_so_update_ops_t orvi_so_update_ops;
// Installs a table; null, or a member the table leaves null, is the service's own.
void orvi_so_update_install(const orvi_so_update_ops_t *ops);
