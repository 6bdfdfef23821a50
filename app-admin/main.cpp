// The admin executable: fixes its role and runs the shared start-up.
#include "host/gtk/entry.h"

int main(int argc, char** argv) {
    return velm::gtk::shell_main(velm::Role::Admin, argc, argv);
}
