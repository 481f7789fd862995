/*
 * Supplies makeDeviceDetail, which builds a detail view that shows only the device's name, centred
 * and wrapped on the canvas colour. setDevice both stores the record and updates the label, so the
 * constructor routes the first device through it as well.
 */
#include "app/DeviceDetail.h"

#include "app/Theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// Names the selected device until the full device view takes its place.
class DeviceDetailPlaceholder : public DeviceDetail {
public:
    DeviceDetailPlaceholder(const ConnectedDevice &device, QWidget *parent)
        : DeviceDetail(parent), m_name(new QLabel(this))
    {
        // Without autoFillBackground, the palette's Window colour would not be painted behind the
        // label.
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, Theme::canvas());
        palette.setColor(QPalette::WindowText, Theme::ink());
        setPalette(palette);
        // Plain text, so a device name that contains markup characters is shown literally rather
        // than interpreted.
        m_name->setTextFormat(Qt::PlainText);
        m_name->setFont(Theme::displayFont());
        m_name->setAlignment(Qt::AlignCenter);
        m_name->setWordWrap(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 40, 40, 40);
        layout->addWidget(m_name);
        setDevice(device);
    }

    const ConnectedDevice &device() const override { return m_device; }
    void setDevice(const ConnectedDevice &device) override
    {
        m_device = device;
        m_name->setText(device.name);
    }

private:
    ConnectedDevice m_device;
    QLabel *m_name;
};

} // namespace

DeviceDetail *makeDeviceDetail(std::shared_ptr<DeviceManager>, const ConnectedDevice &device, QWidget *parent)
{
    return new DeviceDetailPlaceholder(device, parent);
}
