#include <iostream>

int main() {
    std::cerr << "korvel_mt: not built yet" << std::endl;
    return 1;
}
