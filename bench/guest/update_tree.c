/* Kernel 9 of the workload: a game engine's update tree, call-heavy and
 * spread over many units. Every frame walks a tree of scene nodes; each node
 * is updated through its kind's function pointer, and the updates call small
 * functions of the physics, animation, AI, sensing, event and maths
 * "modules", which call each other directly and through a listener table.
 * Each module's first function starts a 4 KiB unit of its own (the compiler
 * orders the rest as it likes), so that nearly every call and return crosses
 * from one unit to another, as the calls between a game's source files do. */

#include "workload.h"

#define FANOUT 4
#define LEVELS 5
#define NODES 341 /* 1 + 4 + 16 + 64 + 256 */
#define FRAMES 24
#define WORLD_LIMIT 30000

struct node {
    int x, y;   /* position relative to the parent */
    int wx, wy; /* position in the world */
    int vx, vy;
    unsigned kind, state, timer, health, phase;
    unsigned first_child, next_sibling; /* node indices; 0 is none (the root is nobody's child) */
};

struct world {
    unsigned frame;
    int target_x, target_y;
    unsigned events[4];
    unsigned spawned;
};

enum event { EV_HIT, EV_SPAWN, EV_DIE, EV_SOUND };

static struct node nodes[NODES];
static struct world world;

/* Modules call one another across their units: declared up front, as a
 * header would. */
static void walk_node(struct node* n, int parent_x, int parent_y);
static void walk_children(struct node* n);
static void transform_node(struct node* n, int parent_x, int parent_y);
static int clamp_coordinate(int v);
static void integrate(struct node* n);
static int friction(int velocity);
static void animate(struct node* n);
static unsigned ease(unsigned t);
static void think(struct node* n);
static unsigned sense(const struct node* n);
static unsigned distance_to_target(const struct node* n);
static void emit_event(enum event type, struct node* n);
static int approach(int from, int to, int step);
static unsigned length(int dx, int dy);
static unsigned hash32(unsigned v);

/* ---- scene walk ---- */

SEPARATE_UNIT static void walk_children(struct node* n) {
    for (unsigned c = n->first_child; c != 0; c = nodes[c].next_sibling) walk_node(&nodes[c], n->wx, n->wy);
}

/* ---- transforms ---- */

SEPARATE_UNIT static void transform_node(struct node* n, int parent_x, int parent_y) {
    n->x = clamp_coordinate(n->x);
    n->y = clamp_coordinate(n->y);
    n->wx = clamp_coordinate(parent_x + n->x);
    n->wy = clamp_coordinate(parent_y + n->y);
}

SEPARATE_FUNCTION static int clamp_coordinate(int v) {
    return v < -WORLD_LIMIT ? -WORLD_LIMIT : v > WORLD_LIMIT ? WORLD_LIMIT : v;
}

/* ---- physics ---- */

SEPARATE_UNIT static void integrate(struct node* n) {
    n->vx = friction(n->vx);
    n->vy = friction(n->vy) + 1; /* gravity */
    n->x += n->vx >> 4;
    n->y += n->vy >> 4;
    if (n->y > 2000) {
        n->y = 2000;
        n->vy = -n->vy / 2;
    }
}

SEPARATE_FUNCTION static int friction(int velocity) { return velocity - velocity / 16; }

/* ---- animation ---- */

SEPARATE_UNIT static void animate(struct node* n) {
    n->phase = (n->phase + 37 + n->kind * 11) & 0xFFFF;
    n->state = (n->state & ~0xFFu) | ease(n->phase & 0xFFF) >> 4;
}

SEPARATE_FUNCTION static unsigned ease(unsigned t) {
    /* smoothstep on Q12 */
    return (t * t >> 12) * (3 * 4096 - 2 * t) >> 12;
}

/* ---- AI ---- */

SEPARATE_UNIT static void think(struct node* n) {
    const unsigned seen = sense(n);
    if (seen < 400) {
        n->vx = approach(n->vx, world.target_x > n->wx ? 64 : -64, 8);
        n->vy = approach(n->vy, world.target_y > n->wy ? 64 : -64, 8);
        if (seen < 40) emit_event(EV_HIT, n);
    } else {
        n->vx = approach(n->vx, (int)(hash32(n->phase) & 63) - 32, 2);
    }
}

/* ---- sensing ---- */

SEPARATE_UNIT static unsigned sense(const struct node* n) {
    const unsigned d = distance_to_target(n);
    return d + (hash32(d ^ world.frame) & 15);
}

SEPARATE_FUNCTION static unsigned distance_to_target(const struct node* n) {
    return length(world.target_x - n->wx, world.target_y - n->wy);
}

/* ---- events ---- */

SEPARATE_UNIT static void on_hit(struct node* n, enum event type) {
    n->health = n->health > 7 ? n->health - 7 : 0;
    if (n->health == 0) emit_event(EV_DIE, n);
    (void)type;
}

SEPARATE_FUNCTION static void on_spawn(struct node* n, enum event type) {
    n->health = 100;
    n->x = (int)(hash32(world.spawned++) & 255) - 128;
    n->vy = -(int)type * 16;
}

SEPARATE_FUNCTION static void on_die(struct node* n, enum event type) {
    n->state |= 0x100;
    n->timer = 0;
    emit_event(EV_SPAWN, n);
    (void)type;
}

SEPARATE_FUNCTION static void on_sound(struct node* n, enum event type) { n->phase ^= type << 12; }

typedef void (*listener)(struct node*, enum event);
static listener const listeners[4] = {on_hit, on_spawn, on_die, on_sound};

SEPARATE_UNIT static void emit_event(enum event type, struct node* n) {
    ++world.events[type & 3];
    listeners[type & 3](n, type);
}

/* ---- maths ---- */

SEPARATE_UNIT static int approach(int from, int to, int step) {
    if (from < to) return to - from > step ? from + step : to;
    return from - to > step ? from - step : to;
}

/* Within a few percent of the Euclidean length: the octagon's. */
SEPARATE_FUNCTION static unsigned length(int dx, int dy) {
    const unsigned x = (unsigned)(dx < 0 ? -dx : dx), y = (unsigned)(dy < 0 ? -dy : dy);
    const unsigned longer = x > y ? x : y, shorter = x > y ? y : x;
    return longer + (shorter * 3 >> 3) + (shorter >> 4);
}

SEPARATE_FUNCTION static unsigned hash32(unsigned v) {
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    return v ^ v >> 16;
}

/* ---- the node kinds, in two units ---- */

SEPARATE_UNIT static void update_prop(struct node* n) {
    integrate(n);
    if ((++n->timer & 15) == 0) emit_event(EV_SOUND, n);
}

SEPARATE_FUNCTION static void update_enemy(struct node* n) {
    think(n);
    integrate(n);
    animate(n);
}

SEPARATE_FUNCTION static void update_pickup(struct node* n) {
    animate(n);
    if (distance_to_target(n) < 300) emit_event(EV_HIT, n);
}

SEPARATE_FUNCTION static void update_camera(struct node* n) {
    n->x = approach(n->x, world.target_x - n->wx + n->x, 24);
    n->y = approach(n->y, world.target_y - n->wy + n->y, 24);
}

SEPARATE_UNIT static void update_light(struct node* n) {
    animate(n);
    n->health = 50 + (ease(n->phase & 0xFFF) >> 7);
}

SEPARATE_FUNCTION static void update_particle(struct node* n) {
    integrate(n);
    if (n->health-- <= 1) emit_event(EV_DIE, n);
}

SEPARATE_FUNCTION static void update_trigger(struct node* n) {
    if (sense(n) < 600) emit_event((n->timer++ & 1) ? EV_SOUND : EV_HIT, n);
}

SEPARATE_FUNCTION static void update_door(struct node* n) {
    /* closed, opening, open, closing */
    switch (n->state >> 16 & 3) {
        case 0:
            if (distance_to_target(n) < 800) n->state += 1u << 16;
            break;
        case 1:
            n->y = approach(n->y, -200, 16);
            if (n->y == -200) n->state += 1u << 16;
            break;
        case 2:
            if (++n->timer > 40) n->state += 1u << 16, n->timer = 0;
            break;
        default:
            n->y = approach(n->y, 0, 16);
            if (n->y == 0) n->state &= ~(3u << 16);
            break;
    }
}

typedef void (*kind_update)(struct node*);
static kind_update const updates[8] = {update_prop,  update_enemy,    update_pickup,  update_camera,
                                       update_light, update_particle, update_trigger, update_door};

/* ---- the frame ---- */

SEPARATE_UNIT static void walk_node(struct node* n, int parent_x, int parent_y) {
    updates[n->kind & 7](n);
    transform_node(n, parent_x, parent_y);
    walk_children(n);
}

static void build_tree(unsigned seed) {
    unsigned state = seed;
    for (unsigned i = 0; i < NODES; ++i) {
        struct node* n = &nodes[i];
        n->x = (int)(next_random(&state) & 1023) - 512;
        n->y = (int)(next_random(&state) & 1023) - 512;
        n->wx = n->wy = 0;
        n->vx = (int)(next_random(&state) & 127) - 64;
        n->vy = (int)(next_random(&state) & 127) - 64;
        n->kind = next_random(&state) & 7;
        n->state = n->timer = 0;
        n->health = 20 + (next_random(&state) & 63);
        n->phase = next_random(&state) & 0xFFFF;
        n->first_child = n->next_sibling = 0;
    }
    /* node i's children are FANOUT * i + 1 ... FANOUT * i + FANOUT */
    for (unsigned i = 0; FANOUT * i + 1 < NODES; ++i) {
        nodes[i].first_child = FANOUT * i + 1;
        for (unsigned k = 1; k < FANOUT; ++k) nodes[FANOUT * i + k].next_sibling = FANOUT * i + k + 1;
    }
}

unsigned update_tree_kernel(unsigned seed) {
    build_tree(seed);
    world.frame = 0;
    world.target_x = world.target_y = 0;
    world.spawned = 0;
    for (unsigned e = 0; e < 4; ++e) world.events[e] = 0;
    for (unsigned frame = 0; frame < FRAMES; ++frame) {
        world.frame = frame;
        world.target_x = (int)(hash32(seed + frame) & 2047) - 1024;
        world.target_y = (int)(hash32(seed ^ frame << 8) & 2047) - 1024;
        walk_node(&nodes[0], 0, 0);
    }
    unsigned check = world.spawned;
    for (unsigned e = 0; e < 4; ++e) check = check * 31u + world.events[e];
    for (unsigned i = 0; i < NODES; ++i) {
        const struct node* n = &nodes[i];
        check = check * 33u + (unsigned)n->wx * 7u + (unsigned)n->wy + n->state + n->health * 3u + n->phase;
    }
    return check;
}
